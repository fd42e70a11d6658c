// The block structure of a raw DEFLATE stream (RFC 1951), found without
// inflating it: what joining compressed streams end to end needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvik_tool {

struct DeflateEnd {
  // The bit of the stream, counted from the first byte's lowest bit, that
  // holds the final block's BFINAL flag: byte final_bit / 8, bit
  // final_bit % 8 of that byte.
  size_t final_bit = 0;
  // Unused high bits of the last byte after the final block's end, 0 to 7.
  unsigned padding = 0;
};

// Walks the blocks of a raw DEFLATE stream that ends exactly at the end of
// data: stored blocks are skipped by their length, Huffman blocks decoded
// symbol by symbol without producing their bytes. False when the stream is
// malformed or truncated, when bytes follow its final block, or when a
// distance reaches back before its start: exactly when zlib's inflater
// would fail on it.
bool find_deflate_end(const uint8_t* data, size_t size, DeflateEnd* end);

}  // namespace brenvik_tool
