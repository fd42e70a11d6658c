// libFuzzer target for the walk over a raw DEFLATE stream's blocks that
// joins the PNG writer's bands (find_deflate_end): on every input it must
// give zlib's inflater's answer, and read nothing outside the stream.
//
// An input's first byte says what it is. Even: the rest is the stream.
// Odd: the rest, after three bytes, is compressed, by libdeflate at level
// (byte >> 1) & 15 when that is at most 12, else by zlib (fixed blocks, a
// block flush every 100 bytes, Huffman codes alone), and the stream is then
// damaged as those bytes say (a bit flipped at the first two, little-endian,
// unless 0xffff; the last third cut off): streams sound up to a point. With
// bit 5 set too, what is compressed is 64 KiB of bytes drawn from a
// generator the rest seeds, each 16 values half as likely as the 16 before:
// codes of every length, up to 15 bits.
// A stream compressed and not damaged must be walked whole.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/memory_file.h"
#include "tool/src/formats/deflate_blocks.h"
#include "tool/tests/fixtures/zlib_blocks.h"

namespace {

using brenvik_fuzz::finding;
using Bytes = std::vector<uint8_t>;

Bytes libdeflate_stream(const uint8_t* data, size_t size, int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(compressor, size));
  out.resize(libdeflate_deflate_compress(compressor, data, size, out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

Bytes zlib_stream(const uint8_t* data, size_t size, int strategy, size_t piece) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, strategy) != Z_OK) finding("deflateInit2");
  Bytes out(deflateBound(&z, size) + 16 * (size / piece + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    const size_t n = size - at < piece ? size - at : piece;
    z.next_in = const_cast<uint8_t*>(data + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    status = deflate(&z, at == size ? Z_FINISH : Z_BLOCK);
    if (z.avail_in != 0) finding("zlib left input");
  }
  if (status != Z_STREAM_END) finding("zlib did not finish its stream");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes skewed_bytes(const uint8_t* seed, size_t size) {
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < size; ++i) state = (state ^ seed[i]) * 0x100000001b3u;
  Bytes out(65536);
  for (uint8_t& b : out) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const uint32_t random = static_cast<uint32_t>(state >> 32);
    const unsigned group = random == 0 ? 15 : static_cast<unsigned>(__builtin_clz(random));
    b = static_cast<uint8_t>((group < 15 ? group : 15) * 16 + (random & 15));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  Bytes stream;
  bool whole = false;
  if ((mode & 1) == 0) {
    stream.assign(data + 1, data + size);
  } else {
    if (size < 4) return 0;
    const unsigned flip = data[1] | unsigned{data[2]} << 8;
    const size_t cut = data[3];
    const int level = (mode >> 1) & 15;
    const uint8_t* input = data + 4;
    size_t input_size = size - 4;
    Bytes skewed;
    if ((mode & 32) != 0) {
      skewed = skewed_bytes(input, input_size);
      input = skewed.data();
      input_size = skewed.size();
    }
    if (level <= 12) {
      stream = libdeflate_stream(input, input_size, level);
    } else {
      static const int kStrategies[3] = {Z_FIXED, Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY};
      stream = zlib_stream(input, input_size, kStrategies[level - 13],
                           level == 14 ? 100 : input_size + 1);
    }
    whole = flip == 0xffff && cut == 0;
    if (flip != 0xffff && !stream.empty()) {
      stream[flip / 8 % stream.size()] ^= static_cast<uint8_t>(1u << flip % 8);
    }
    stream.resize(stream.size() - (cut < stream.size() ? cut : stream.size()));
  }
  // Its own buffer of exactly its size, for the sanitizers to see past it.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.size() + (stream.empty() ? 1 : 0)]);
  if (!stream.empty()) std::memcpy(exact.get(), stream.data(), stream.size());

  brenvik_tool::DeflateEnd found, expected;
  const bool walked = brenvik_tool::find_deflate_end(exact.get(), stream.size(), &found);
  const bool inflated = brenvik_tool_test::zlib_deflate_end(exact.get(), stream.size(), &expected);
  if (walked != inflated) {
    finding(walked ? "walked a stream zlib refuses" : "refused a stream zlib inflates");
  }
  if (walked && (found.final_bit != expected.final_bit || found.padding != expected.padding)) {
    finding("found the final block elsewhere than zlib");
  }
  if (whole && !walked) finding("refused a stream as compressed");
  return 0;
}
