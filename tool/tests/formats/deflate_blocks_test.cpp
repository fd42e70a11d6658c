// find_deflate_end(): the final block and the stream's end found in
// streams libdeflate and zlib write, as zlib's inflater finds them, and
// every malformed or truncated stream refused.
#include "tool/src/formats/deflate_blocks.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zlib_blocks.h"

namespace brenvik_tool_test {
namespace {

using brenvik_tool::DeflateEnd;
using brenvik_tool::find_deflate_end;
using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t size) {
  std::mt19937 random(27);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Rows of a smooth RGBA picture with a little noise, each with the Sub
// filter, as the PNG writer hands them to the compressor.
Bytes photo_rows(uint32_t width, uint32_t height) {
  std::mt19937 random(1600);
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(1);
    uint8_t left[4] = {};
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t v =
            static_cast<uint8_t>(c == 3 ? 255 : (x * (c + 1) + y * 2) / 5 + random() % 3);
        rows.push_back(static_cast<uint8_t>(v - left[c]));
        left[c] = v;
      }
    }
  }
  return rows;
}

Bytes libdeflate_stream(const Bytes& input, int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(compressor, input.size()));
  out.resize(
      libdeflate_deflate_compress(compressor, input.data(), input.size(), out.data(), out.size()));
  libdeflate_free_compressor(compressor);
  return out;
}

// zlib's raw stream of input, fed in pieces of `piece` bytes with `flush`
// after each (Z_NO_FLUSH: one piece).
Bytes zlib_stream(const Bytes& input, int level, int strategy, size_t piece = 0,
                  int flush = Z_NO_FLUSH) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  if (piece == 0) piece = input.size() + 1;
  Bytes out(deflateBound(&z, input.size()) + 64 * (input.size() / piece + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  do {
    const size_t n = std::min(piece, input.size() - at);
    z.next_in = const_cast<uint8_t*>(input.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const int mode = at == input.size() ? Z_FINISH : flush;
    EXPECT_NE(deflate(&z, mode), Z_STREAM_ERROR);
    EXPECT_EQ(z.avail_in, 0u);
  } while (at < input.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Made {
  const char* name;
  Bytes (*make)();
};

const Bytes& photo() {
  static const Bytes kPhoto = photo_rows(640, 160);
  return kPhoto;
}
const Bytes& noise() {
  static const Bytes kNoise = random_bytes(150000);
  return kNoise;
}
const Bytes& flat() {
  static const Bytes kFlat(300000, 0x55);
  return kFlat;
}

const Made kStreams[] = {
    {"libdeflate0_photo", [] { return libdeflate_stream(photo(), 0); }},
    {"libdeflate1_photo", [] { return libdeflate_stream(photo(), 1); }},
    {"libdeflate6_photo", [] { return libdeflate_stream(photo(), 6); }},
    {"libdeflate12_photo", [] { return libdeflate_stream(photo(), 12); }},
    {"libdeflate1_noise", [] { return libdeflate_stream(noise(), 1); }},
    {"libdeflate6_noise", [] { return libdeflate_stream(noise(), 6); }},
    {"libdeflate6_flat", [] { return libdeflate_stream(flat(), 6); }},
    {"libdeflate12_flat", [] { return libdeflate_stream(flat(), 12); }},
    {"libdeflate0_empty", [] { return libdeflate_stream({}, 0); }},
    {"libdeflate6_empty", [] { return libdeflate_stream({}, 6); }},
    {"libdeflate6_one_byte", [] { return libdeflate_stream({7}, 6); }},
    {"zlib6_photo", [] { return zlib_stream(photo(), 6, Z_DEFAULT_STRATEGY); }},
    {"zlib9_noise", [] { return zlib_stream(noise(), 9, Z_DEFAULT_STRATEGY); }},
    {"zlib_fixed_photo", [] { return zlib_stream(photo(), 6, Z_FIXED); }},
    {"zlib_fixed_flat", [] { return zlib_stream(flat(), 6, Z_FIXED); }},
    {"zlib_stored_photo", [] { return zlib_stream(photo(), 0, Z_DEFAULT_STRATEGY); }},
    {"zlib_huffman_only_photo", [] { return zlib_stream(photo(), 6, Z_HUFFMAN_ONLY); }},
    {"zlib_rle_flat", [] { return zlib_stream(flat(), 6, Z_RLE); }},
    {"zlib6_empty", [] { return zlib_stream({}, 6, Z_DEFAULT_STRATEGY); }},
    // Many small blocks, ending at every bit position.
    {"zlib_block_flushes",
     [] { return zlib_stream(photo(), 6, Z_DEFAULT_STRATEGY, 997, Z_BLOCK); }},
    {"zlib_partial_flushes",
     [] { return zlib_stream(photo(), 6, Z_DEFAULT_STRATEGY, 1499, Z_PARTIAL_FLUSH); }},
    {"zlib_sync_flushes",
     [] { return zlib_stream(noise(), 1, Z_DEFAULT_STRATEGY, 333, Z_SYNC_FLUSH); }},
    {"zlib_fixed_full_flushes",
     [] { return zlib_stream(photo(), 6, Z_FIXED, 4001, Z_FULL_FLUSH); }},
};

class DeflateStreams : public testing::TestWithParam<Made> {};

TEST_P(DeflateStreams, AsZlibFindsThem) {
  const Bytes stream = GetParam().make();
  DeflateEnd expected, found;
  ASSERT_TRUE(zlib_deflate_end(stream.data(), stream.size(), &expected));
  ASSERT_TRUE(find_deflate_end(stream.data(), stream.size(), &found));
  EXPECT_EQ(found.final_bit, expected.final_bit);
  EXPECT_EQ(found.padding, expected.padding);
  EXPECT_NE(stream[found.final_bit / 8] & (1u << found.final_bit % 8), 0u);

  // Bytes after the final block are not part of the stream.
  Bytes longer = stream;
  longer.push_back(0);
  EXPECT_FALSE(find_deflate_end(longer.data(), longer.size(), &found));
}

INSTANTIATE_TEST_SUITE_P(Made, DeflateStreams, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<Made>& info) { return info.param.name; });

TEST(DeflateBlocks, TruncatedAnywhere) {
  const Bytes photo_part(photo().begin(), photo().begin() + 3000);
  const Bytes streams[] = {
      libdeflate_stream(photo_part, 6),
      libdeflate_stream(photo_part, 1),
      zlib_stream(photo_part, 6, Z_FIXED, 700, Z_BLOCK),
      zlib_stream(Bytes(photo_part.begin(), photo_part.begin() + 200), 0, Z_DEFAULT_STRATEGY),
  };
  for (const Bytes& stream : streams) {
    DeflateEnd found;
    ASSERT_TRUE(find_deflate_end(stream.data(), stream.size(), &found));
    for (size_t size = 0; size < stream.size(); ++size) {
      // A copy of just the prefix, so that a read past it is a read past
      // the buffer for the sanitizers.
      const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_FALSE(find_deflate_end(prefix.data(), prefix.size(), &found)) << size;
    }
  }
}

// Streams written bit by bit, lowest first.
class BitWriter {
 public:
  BitWriter& put(uint32_t value, unsigned bits) {
    for (unsigned b = 0; b < bits; ++b) put_bit((value >> b) & 1);
    return *this;
  }
  // A Huffman code, from its highest bit.
  BitWriter& code(uint32_t value, unsigned bits) {
    for (unsigned b = bits; b-- > 0;) put_bit((value >> b) & 1);
    return *this;
  }
  const Bytes& stream() const { return out_; }

 private:
  void put_bit(uint32_t bit) {
    if (used_ % 8 == 0) out_.push_back(0);
    out_.back() = static_cast<uint8_t>(out_.back() | bit << (used_ % 8));
    ++used_;
  }
  Bytes out_;
  size_t used_ = 0;
};

// The canonical codes of a set of code lengths.
std::vector<uint32_t> canonical_codes(const Bytes& lengths) {
  uint32_t counts[16] = {}, next[16] = {};
  for (uint8_t l : lengths) ++counts[l];
  counts[0] = 0;
  for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
    next[bits] = code = (code + counts[bits - 1]) << 1;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// A fixed block's literal or length code s.
void fixed_symbol(BitWriter& out, unsigned s) {
  if (s < 144) {
    out.code(0x30 + s, 8);
  } else if (s < 256) {
    out.code(0x190 + s - 144, 9);
  } else if (s < 280) {
    out.code(s - 256, 7);
  } else {
    out.code(0xc0 + s - 280, 8);
  }
}
// A final fixed block of literal and length codes, each length code
// followed by its distance code.
Bytes fixed_block(std::initializer_list<int> symbols) {
  BitWriter out;
  out.put(1, 1).put(1, 2);
  bool distance = false;  // after a length code
  for (int s : symbols) {
    if (distance) {
      out.code(static_cast<uint32_t>(s), 5);
    } else {
      fixed_symbol(out, static_cast<unsigned>(s));
    }
    distance = !distance && s > 256;
  }
  return out.stream();
}

// A final dynamic block. Its code-length code gives 16, 17 and 18 two and
// three bits and lengths 0 to 15 five, unless told otherwise; its header's
// code-length symbols are the literal and distance lengths themselves,
// unless given as (symbol, repeat bits) pairs; its body is literal and
// length codes, and distance codes from kDistance on.
constexpr unsigned kNoSymbol = 1000;  // a bit 1, where the code has only 0
constexpr unsigned kDistance = 2000;
struct Dynamic {
  Bytes lit;   // code lengths, 257 to 286 of them
  Bytes dist;  // 1 to 30
  std::vector<std::pair<unsigned, unsigned>> header = {};
  Bytes code_length_lengths = {};
  std::vector<unsigned> body = {256};
  unsigned lit_count = 0, dist_count = 0;  // the counts written, when not lit's and dist's sizes
};

Bytes dynamic_block(const Dynamic& d) {
  static const unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
  Bytes cl = d.code_length_lengths;
  if (cl.empty()) {
    cl.assign(19, 5);
    cl[16] = 2;
    cl[17] = cl[18] = 3;
  }
  BitWriter out;
  out.put(1, 1).put(2, 2);
  out.put((d.lit_count ? d.lit_count : static_cast<unsigned>(d.lit.size())) - 257, 5);
  out.put((d.dist_count ? d.dist_count : static_cast<unsigned>(d.dist.size())) - 1, 5);
  out.put(19 - 4, 4);
  for (unsigned s : kOrder) out.put(cl[s], 3);
  const std::vector<uint32_t> cl_codes = canonical_codes(cl);
  auto header = d.header;
  if (header.empty()) {
    for (uint8_t l : d.lit) header.push_back({l, 0});
    for (uint8_t l : d.dist) header.push_back({l, 0});
  }
  static const unsigned kRepeatBits[3] = {2, 3, 7};
  for (const auto& [symbol, repeat] : header) {
    out.code(cl_codes[symbol], cl[symbol]);
    if (symbol >= 16) out.put(repeat, kRepeatBits[symbol - 16]);
  }
  const std::vector<uint32_t> lit_codes = canonical_codes(d.lit);
  const std::vector<uint32_t> dist_codes = canonical_codes(d.dist);
  for (unsigned s : d.body) {
    if (s == kNoSymbol) {
      out.put(1, 1);
    } else if (s >= kDistance) {
      out.code(dist_codes[s - kDistance], d.dist[s - kDistance]);
    } else {
      out.code(lit_codes[s], d.lit[s]);
    }
  }
  return out.stream();
}

// Literal lengths with the given symbols coded, and the rest not.
Bytes lit_lengths(std::initializer_list<std::pair<unsigned, uint8_t>> coded, size_t count = 257) {
  Bytes lengths(count, 0);
  for (const auto& [symbol, bits] : coded) lengths[symbol] = bits;
  return lengths;
}

struct Hand {
  const char* name;
  bool valid;  // what zlib says, and the walker must say
  Bytes stream;
};

std::vector<Hand> hand_made() {
  const Bytes ab_end = lit_lengths({{'a', 1}, {256, 1}});
  // Codes of every length from 1 to 15: 'a' and 'b' the longest, 'c' to 'n'
  // 14 to 3 bits, the length 3 two bits and the end of block one.
  Bytes long_codes = lit_lengths({{'a', 15}, {'b', 15}, {256, 1}, {257, 2}}, 258);
  for (unsigned s = 'c'; s <= 'n'; ++s) long_codes[s] = static_cast<uint8_t>(14 - (s - 'c'));
  return {
      // Sound ones, to show the makers below write what they mean.
      {"fixed_literal_then_copy", true, fixed_block({'a', 257, 0, 256})},
      {"dynamic_two_codes", true, dynamic_block({ab_end, {0}, {}, {}, {'a', 'a', 256}})},
      {"dynamic_single_distance_code", true, dynamic_block({ab_end, {1}, {}, {}, {'a', 256}})},
      {"stored_empty", true, {0x01, 0x00, 0x00, 0xff, 0xff}},
      {"stored_three", true, {0x01, 0x03, 0x00, 0xfc, 0xff, 1, 2, 3}},
      {"only_end_of_block_one_bit", true, dynamic_block({lit_lengths({{256, 1}}), {0}})},
      // Three literals of the longest codes, then a copy of all three: each
      // counts though its code is longer than a lookup takes.
      {"long_literal_codes_then_copy_to_the_start", true,
       dynamic_block(
           {long_codes, {0, 0, 1}, {}, {}, {'a', 'b', 'a', 257, kDistance + 2, 'n', 256}})},
      {"long_literal_codes_then_copy_before_the_start", false,
       dynamic_block({long_codes, {0, 0, 0, 1}, {}, {}, {'a', 'b', 'a', 257, kDistance + 3, 256}})},

      {"empty", false, {}},
      {"block_type_3", false, {0x07, 0x00}},
      {"not_final", false, {0x00, 0x00, 0x00, 0xff, 0xff}},
      {"stored_complement_wrong", false, {0x01, 0x03, 0x00, 0xfd, 0xff, 1, 2, 3}},
      {"stored_past_end", false, {0x01, 0x05, 0x00, 0xfa, 0xff, 1, 2, 3}},
      {"stored_lengths_cut", false, {0x01, 0x03, 0x00, 0xfc}},
      {"fixed_distance_30", false, fixed_block({'a', 257, 30, 256})},
      {"fixed_distance_31", false, fixed_block({'a', 257, 31, 256})},
      {"fixed_length_286", false, fixed_block({'a', 286, 0, 256})},
      {"fixed_length_287", false, fixed_block({'a', 287, 0, 256})},
      {"distance_before_start", false, fixed_block({'a', 257, 1, 256})},
      {"copy_before_anything", false, fixed_block({257, 0, 256})},
      {"too_many_literal_codes", false, dynamic_block({ab_end, {0}, {}, {}, {256}, 287})},
      {"too_many_distance_codes", false, dynamic_block({ab_end, {0}, {}, {}, {256}, 0, 31})},
      {"code_length_code_oversubscribed", false, dynamic_block({ab_end, {0}, {}, Bytes(19, 1)})},
      {"code_length_code_incomplete", false,
       [&] {
         Bytes cl(19, 5);
         cl[16] = 2;
         cl[17] = 3;
         cl[18] = 4;
         return dynamic_block({ab_end, {0}, {}, cl});
       }()},
      {"literal_code_oversubscribed", false,
       dynamic_block({lit_lengths({{'a', 1}, {'b', 1}, {256, 1}}), {0}})},
      {"literal_code_incomplete", false,
       dynamic_block({lit_lengths({{'a', 2}, {'b', 2}, {256, 2}}), {0}, {}, {}, {'a', 256}})},
      {"distance_code_oversubscribed", false, dynamic_block({ab_end, {1, 1, 1}})},
      {"distance_code_incomplete", false, dynamic_block({ab_end, {2, 2, 0}})},
      {"no_end_of_block_code", false,
       dynamic_block({lit_lengths({{'a', 1}, {'b', 1}}), {0}, {}, {}, {}})},
      {"repeat_with_nothing_before", false, dynamic_block({ab_end, {0}, {{16, 0}}, {}, {}})},
      {"repeat_past_the_lengths", false,
       dynamic_block({ab_end, {0}, {{18, 127}, {18, 127}, {18, 127}}, {}, {}})},
      {"symbol_not_in_code", false,
       dynamic_block({lit_lengths({{256, 1}}), {0}, {}, {}, {kNoSymbol, 256}})},
  };
}

TEST(DeflateBlocks, HandMadeStreamsAsZlibJudgesThem) {
  for (const Hand& hand : hand_made()) {
    SCOPED_TRACE(hand.name);
    DeflateEnd expected, found;
    ASSERT_EQ(zlib_deflate_end(hand.stream.data(), hand.stream.size(), &expected), hand.valid);
    ASSERT_EQ(find_deflate_end(hand.stream.data(), hand.stream.size(), &found), hand.valid);
    if (hand.valid) {
      EXPECT_EQ(found.final_bit, expected.final_bit);
      EXPECT_EQ(found.padding, expected.padding);
    }
  }
}

}  // namespace
}  // namespace brenvik_tool_test
