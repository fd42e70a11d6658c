// libFuzzer target for what a result carries over from its original: one
// input is one picture file, whose EXIF, ICC profile and XMP the reader
// takes (the EXIF with its thumbnail cut off); they are then written with
// the picture and read back, twice.
//
// Each run checks, besides crashes and sanitizer reports:
//   - cutting the thumbnail off EXIF the reader already cut changes nothing;
//   - the orientation read is 1 to 8; setting it changes the structure in at
//     most the two bytes of its value and reads back as set, or, where IFD0
//     has no orientation, changes nothing;
//   - every block a picture keeps passes its check (EXIF a TIFF structure,
//     XMP well-formed XML, a sound ICC header, IPTC-IIM records), in the
//     original and in each result read back;
//   - what a written result carries, read back, survives being written and
//     read once more unchanged: the first round may leave out what the
//     format cannot hold, but nothing may drift, break or be lost after it.
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "tool/src/formats/picture_file.h"
#include "tool/src/formats/picture_format.h"

namespace {

using brenvik_fuzz::finding;
using brenvik_fuzz::MemoryFile;
using brenvik_tool::KeptData;
using brenvik_tool::Picture;

// The tool's pixel limit for this target: the metadata is what it is for,
// and small pictures keep its runs fast.
constexpr uint64_t kMaxPixels = 1u << 16;

MemoryFile* g_input;
MemoryFile* g_output;

std::string describe(const KeptData& kept) {
  return "EXIF " + std::to_string(kept.exif.size()) + " bytes, ICC " +
         std::to_string(kept.icc.size()) + " bytes, XMP " + std::to_string(kept.xmp.size()) +
         " bytes";
}

bool same_metadata(const KeptData& a, const KeptData& b) {
  return a.exif == b.exif && a.icc == b.icc && a.xmp == b.xmp && a.iptc == b.iptc;
}

void check_well_formed(const KeptData& kept, const char* what) {
  const struct {
    const std::vector<uint8_t>& block;
    bool (*check)(const std::vector<uint8_t>&);
    const char* name;
  } blocks[] = {{kept.exif, brenvik_tool::exif_is_well_formed, "EXIF"},
                {kept.xmp, brenvik_tool::xmp_is_well_formed, "XMP"},
                {kept.icc, brenvik_tool::icc_is_well_formed, "ICC profile"},
                {kept.iptc, brenvik_tool::iptc_is_well_formed, "IPTC"}};
  for (const auto& b : blocks) {
    if (!b.block.empty() && !b.check(b.block)) {
      finding(std::string(what) + " keeps a " + b.name + " that does not pass its check");
    }
  }
}

// `original` written as its own result and read back; a failure is a finding.
Picture round_trip(const Picture& original, const char* round) {
  std::FILE* file = g_output->rewrite();
  std::string error;
  const bool ok = brenvik_tool::write_result(file, original, *original.pixels,
                                             brenvik_tool::WriteOptions(), &error);
  std::fclose(file);
  if (!ok) finding(std::string(round) + ": a picture read cannot be written: " + error);
  Picture read;
  if (!brenvik_tool::read_picture(g_output->path(), &read, &error)) {
    finding(std::string(round) + ": a result cannot be read back: " + error);
  }
  return read;
}

void check_orientation(const std::vector<uint8_t>& exif) {
  const unsigned read = brenvik_tool::exif_orientation(exif);
  if (read < 1 || read > 8) finding("an orientation out of range: " + std::to_string(read));
  std::vector<uint8_t> edited = exif;
  brenvik_tool::set_exif_orientation(edited, 2);
  const bool has_one = brenvik_tool::exif_orientation(edited) == 2;
  if (!has_one && edited != exif) finding("an orientation set where there is none changed the EXIF");
  for (unsigned orientation = 1; has_one && orientation <= 8; ++orientation) {
    brenvik_tool::set_exif_orientation(edited, orientation);
    if (brenvik_tool::exif_orientation(edited) != orientation) {
      finding("orientation " + std::to_string(orientation) + " set reads back as " +
              std::to_string(brenvik_tool::exif_orientation(edited)));
    }
    if (edited.size() != exif.size()) finding("setting the orientation resized the EXIF");
    size_t changed = 0;
    for (size_t i = 0; i < exif.size(); ++i) changed += edited[i] != exif[i];
    if (changed > 2) finding("setting the orientation changed more than its value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host_platform::set_log_echo(false);
  brenvik_tool::set_max_pixels(kMaxPixels);
  g_input = new MemoryFile("input");
  g_output = new MemoryFile("result");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_input->fill(data, size);
  Picture picture;
  std::string error;
  if (!brenvik_tool::read_picture(g_input->path(), &picture, &error)) return 0;
  const AndroidBitmapInfo& info = picture.pixels->bitmap.info;
  // Results its format cannot hold are the picture fuzzer's to check.
  if (!brenvik_tool::result_size_problem(picture.format, info.width, info.height).empty()) return 0;

  const KeptData& kept = *picture.kept;
  std::vector<uint8_t> exif = kept.exif;
  brenvik_tool::drop_exif_thumbnail(exif);
  if (exif != kept.exif) finding("cutting the thumbnail off twice changed the EXIF");

  check_orientation(kept.exif);
  check_well_formed(kept, "the original");

  const Picture once = round_trip(picture, "first round");
  check_well_formed(*once.kept, "the first result");
  const Picture twice = round_trip(once, "second round");
  if (!same_metadata(*once.kept, *twice.kept)) {
    finding("metadata changed on its second round: " + describe(*once.kept) + " became " +
            describe(*twice.kept));
  }
  return 0;
}
