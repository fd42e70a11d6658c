// libFuzzer target: one input is one picture file, of any format the tool
// reads (told by its content, as the tool tells it). It goes the tool's way:
// read, converted by the three methods into destinations that are all held
// at once, as a run holds them, and each result written in the original's
// format, into a file in memory.
//
// Besides crashes, sanitizer reports, -rss_limit_mb and -timeout (set by
// scripts/hardening.sh so that memory or time out of proportion to the
// picture show), each run checks what the tool promises:
//   - a refused file gets one line that names it, and no picture;
//   - no decoder run in a child process (HEIF's) crashed, ran out of its
//     limits or was stopped by a sanitizer: the reader's own checks must
//     refuse what a decoder would mishandle;
//   - a picture read is within the size limits;
//   - what is known of its pixels' content (gray, opaque), and of its
//     results', is what they hold;
//   - the heap one picture takes at its peak, with its pixels' own memory
//     (pixel_memory.h), is at most 16 bytes a pixel
//     (the source and three destinations), a fixed 64 MB and the file's size;
//   - every result of a picture read can be written, and the tool reads the
//     file written back as a picture of the same size, unless the format
//     cannot hold its size, which the writer says;
//   - a PNG result's bytes do not depend on the number of threads writing it.
// A HEIF's decoders take their memory in their child process, which the
// heap count here does not see; their limits and the reader's checks bound it.
// Pictures are read up to 64 MP, the size of the 16 KB PNG that took 3 GB
// and of the 190 KB JPEG that took 20 s; their results are written up to
// 4 MP, as the sanitized writers take tens of seconds for 64 MP.
#include <android/bitmap.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/memory_file.h"
#include "tests/brenvik_exports.h"
#include "tool/src/formats/contained.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/picture_format.h"
#include "tool/src/formats/pixel_memory.h"

namespace {

using brenvik_fuzz::finding;
using brenvik_fuzz::MemoryFile;
using host_platform::OwnedBitmap;

constexpr uint64_t kMaxPixelsRead = uint64_t{1} << 26;
constexpr uint64_t kMaxPixelsWritten = uint64_t{1} << 22;


MemoryFile* g_input;
MemoryFile* g_output;

// Writes `pixels` as a result of `original`, with what is `known` of them
// and `threads` writer threads, and returns the bytes; a failure is a finding.
std::vector<uint8_t> write(const brenvik_tool::Picture& original, OwnedBitmap& pixels,
                           const brenvik_tool::KnownContent& known, unsigned threads,
                           const char* what) {
  brenvik_tool::WriteOptions options;
  options.threads = threads;
  options.content = known;
  std::FILE* file = g_output->rewrite();
  std::string error;
  const bool ok = brenvik_tool::write_result(file, original, pixels, options, &error);
  if (std::fclose(file) != 0 && ok) finding(std::string(what) + ": closing the result failed");
  if (!ok) finding(std::string(what) + " of a picture read cannot be written: " + error);
  return g_output->bytes();
}

// `writer`: what the result's encoder is documented to take beside the
// pixels, where the bound leaves it out (HEIC and AVIF results).
void check_heap(uint64_t pixels, size_t file_size, uint64_t writer = 0) {
  // The pixels read are in memory of their own, beside the heap: both
  // peaks count.
  const uint64_t peak = brenvik_fuzz::HeapMeter::peak_since_reset() +
                        brenvik_tool::pixel_memory_use().peak_in_use;
  const uint64_t allowed = 16 * pixels + (uint64_t{64} << 20) + file_size + writer;
  if (peak > allowed) {
    finding("a picture of " + std::to_string(pixels) + " pixels took " + std::to_string(peak) +
            " bytes of heap at its peak");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host_platform::set_log_echo(false);
  // The tool's own limit for this run, as --max-megapixels sets it: its
  // default of 200 MP would need more than -rss_limit_mb under a sanitizer.
  brenvik_tool::set_max_pixels(kMaxPixelsRead);
  brenvik_fuzz::HeapMeter::install();
  g_input = new MemoryFile("input");
  g_output = new MemoryFile("result");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_input->fill(data, size);
  // No memory kept from the last input: each picture's is counted anew.
  brenvik_tool::release_kept_pixel_memory();
  brenvik_fuzz::HeapMeter::reset_peak();
  brenvik_tool::Picture picture;
  std::string error;
  const uint64_t faults = brenvik_tool::contained_faults();
  const bool read = brenvik_tool::read_picture(g_input->path(), &picture, &error);
  if (brenvik_tool::contained_faults() != faults) {
    finding("a decoder failed in its child process, past the reader's checks: " + error);
  }
  if (!read) {
    if (error.empty() || error.find('\n') != std::string::npos ||
        error.find("'" + g_input->path() + "'") == std::string::npos) {
      finding("a refusal is not one line naming the file: \"" + error + "\"");
    }
    if (picture.pixels != nullptr) finding("a refused file left a picture");
    return 0;
  }
  if (picture.pixels == nullptr) finding("a picture read has no pixels");
  OwnedBitmap& source = *picture.pixels;
  const uint32_t width = source.bitmap.info.width, height = source.bitmap.info.height;
  if (!brenvik_tool::size_problem(width, height).empty()) {
    finding("a picture read is outside the limits: " + brenvik_tool::size_problem(width, height));
  }

  // What the reader took from the file (a gray JPEG) and found in the
  // pixels is trusted by every writer: a colour or translucent pixel it
  // missed would be stored gray or opaque.
  const brenvik_tool::PixelContent held = brenvik_tool::pixel_content(source);
  if (held.gray != (picture.content.gray == brenvik_tool::Known::kYes) ||
      held.opaque != (picture.content.opaque == brenvik_tool::Known::kYes)) {
    finding("the content read with the picture is not its pixels'");
  }

  // All results at once, as a run holds a picture's results.
  std::unique_ptr<OwnedBitmap> results[3];
  brenvik_tool::KnownContent known[3];
  for (int m = 0; m < 3; ++m) {
    results[m] = std::make_unique<OwnedBitmap>(width, height);
    host_platform::clear_log();
    brenvik_test::call(brenvik_test::kMethods[m], source.object(), results[m]->object());
    // The run takes a result's alpha for the source's, gray's for gray and
    // the frame's for gray where the source is.
    const brenvik_tool::PixelContent result = brenvik_tool::pixel_content(*results[m]);
    const bool gray_claimed = m == 0 || (m == 2 && held.gray);
    if (result.opaque != held.opaque || (gray_claimed && !result.gray)) {
      finding(std::string("the ") + brenvik_test::kMethods[m].name +
              " result's content is not what the run takes it for");
    }
    known[m].gray = gray_claimed ? brenvik_tool::Known::kYes : brenvik_tool::Known::kUnknown;
    known[m].opaque = picture.content.opaque;
  }
  host_platform::clear_log();
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels > kMaxPixelsWritten) {
    check_heap(pixels, size);
    return 0;
  }
  // A picture its own format cannot hold as a result (a lossless WebP
  // 16384 wide) is refused when written, saying so.
  const std::string too_large =
      brenvik_tool::result_size_problem(picture.format, width, height);
  if (!too_large.empty()) {
    std::FILE* file = g_output->rewrite();
    if (brenvik_tool::write_result(file, picture, *results[0], brenvik_tool::WriteOptions(),
                                   &error) ||
        error != too_large) {
      finding("a result too large for its format is not refused as such: " + error);
    }
    std::fclose(file);
    check_heap(pixels, size);
    return 0;
  }
  for (int m = 0; m < 3; ++m) {
    const char* name = brenvik_test::kMethods[m].name;
    const std::vector<uint8_t> bytes = write(picture, *results[m], known[m], 1, name);
    brenvik_tool::Picture again;
    if (!brenvik_tool::read_picture(g_output->path(), &again, &error)) {
      finding(std::string("the ") + name + " result cannot be read back: " + error);
    }
    if (again.pixels->bitmap.info.width != width || again.pixels->bitmap.info.height != height) {
      finding(std::string("the ") + name + " result is not of the original's size");
    }
    // Several threads compress a large PNG in bands; the bands must make
    // the same file. Small pictures only, to keep runs fast.
    if (m == 0 && pixels <= (1u << 20) &&
        std::string(brenvik_tool::result_extension(picture)) == ".png" &&
        write(picture, *results[m], known[m], 3, name) != bytes) {
      finding("a PNG result's bytes change with the number of threads");
    }
  }
  const bool heif = picture.format == &brenvik_tool::kHeicFormat ||
                    picture.format == &brenvik_tool::kAvifFormat;
  check_heap(pixels, size, heif ? brenvik_tool::heif_write_memory(width, height) : 0);
  return 0;
}
