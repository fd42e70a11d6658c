#include "deflate_blocks.h"

#include <cstring>

namespace brenvik_tool {
namespace {

// A decoding table's entry: bits 0-3 the code's length, 4-7 the extra bits
// after it (for a subtable, its index bits), 8-10 what the symbol is, 16-31
// its value (a length's or distance's base, a subtable's offset in the
// table, the code length a code-length symbol stands for).
constexpr uint32_t kLiteral = 0u << 8;
constexpr uint32_t kBase = 1u << 8;  // a length or distance: base plus extra bits
constexpr uint32_t kEndOfBlock = 2u << 8;
constexpr uint32_t kSubtable = 3u << 8;
constexpr uint32_t kInvalid = 4u << 8;
constexpr uint32_t kKind = 7u << 8;

constexpr uint32_t entry(uint32_t kind, unsigned extra, unsigned value) {
  return kind | extra << 4 | value << 16;
}

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitSymbols = 288;  // a fixed block's; a dynamic one has at most 286
constexpr unsigned kDistSymbols = 32;  // likewise; at most 30
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kLitRootBits = 10;
constexpr unsigned kDistRootBits = 9;
constexpr unsigned kCodeLengthRootBits = 7;  // its longest code

// A root table and, for codes longer than the root, room for a subtable of
// at most 2^(longest - root) entries for each symbol.
template <unsigned kRootBits, unsigned kSymbols, unsigned kLongest = kMaxCodeBits>
struct Table {
  static constexpr unsigned kRootBitsOf = kRootBits;
  static constexpr unsigned kSubtableRoom =
      kLongest > kRootBits ? kSymbols * (1u << (kLongest - kRootBits)) : 0;
  uint32_t entries[(1u << kRootBits) + kSubtableRoom];
};
using LitTable = Table<kLitRootBits, kLitSymbols>;
using DistTable = Table<kDistRootBits, kDistSymbols>;
using CodeLengthTable = Table<kCodeLengthRootBits, kCodeLengthSymbols, kCodeLengthRootBits>;

// What each symbol of the three alphabets decodes to, and the fixed
// block's tables.
struct Alphabets {
  uint32_t lit[kLitSymbols];
  uint32_t dist[kDistSymbols];
  uint32_t code_length[kCodeLengthSymbols];
  LitTable fixed_lit;
  DistTable fixed_dist;
  Alphabets();
};

const Alphabets& alphabets() {
  static const Alphabets kAlphabets;
  return kAlphabets;
}

// zlib's choice of which sets of code lengths make a code: never an
// over-subscribed one; an incomplete one only for literals and distances,
// and then only a single one-bit code, or no code at all.
template <unsigned kRootBits, unsigned kSymbols, unsigned kLongest>
bool build(const uint8_t* lengths, unsigned count, const uint32_t* symbols, bool code_lengths,
           Table<kRootBits, kSymbols, kLongest>& table) {
  unsigned counts[kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  unsigned longest = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    left = 2 * left - static_cast<int>(counts[bits]);
    if (left < 0) return false;
    if (counts[bits] != 0) longest = bits;
  }
  if (left > 0 && (code_lengths || longest > 1)) return false;

  uint32_t* const root = table.entries;
  constexpr unsigned kRootSize = 1u << kRootBits;
  for (unsigned i = 0; i < kRootSize; ++i) root[i] = kInvalid;
  unsigned next_code[kMaxCodeBits + 1];
  unsigned code = 0;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + counts[bits - 1]) << 1;
    next_code[bits] = code;
  }
  const unsigned sub_bits = longest > kRootBits ? longest - kRootBits : 0;
  unsigned used = kRootSize;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned bits = lengths[s];
    if (bits == 0) continue;
    // Codes go into the stream from their highest bit; the table is
    // indexed by the stream's next bits, lowest first.
    const unsigned c = next_code[bits]++;
    unsigned reversed = 0;
    for (unsigned b = 0; b < bits; ++b) reversed |= ((c >> b) & 1u) << (bits - 1 - b);
    const uint32_t e = symbols[s] | bits;
    if (bits <= kRootBits) {
      for (unsigned i = reversed; i < kRootSize; i += 1u << bits) root[i] = e;
      continue;
    }
    uint32_t& link = root[reversed & (kRootSize - 1)];
    if ((link & kKind) != kSubtable) {
      link = entry(kSubtable, sub_bits, used);
      used += 1u << sub_bits;
    }
    uint32_t* const sub = table.entries + (link >> 16);
    for (unsigned i = reversed >> kRootBits; i < 1u << sub_bits; i += 1u << (bits - kRootBits)) {
      sub[i] = e;
    }
  }
  return true;
}

Alphabets::Alphabets() {
  for (unsigned s = 0; s < 256; ++s) lit[s] = entry(kLiteral, 0, 0);
  lit[256] = entry(kEndOfBlock, 0, 0);
  unsigned base = 3;
  for (unsigned i = 0; i < 28; ++i) {
    const unsigned extra = i < 8 ? 0 : (i - 4) / 4;
    lit[257 + i] = entry(kBase, extra, base);
    base += 1u << extra;
  }
  lit[285] = entry(kBase, 0, 258);
  lit[286] = lit[287] = kInvalid;
  base = 1;
  for (unsigned i = 0; i < 30; ++i) {
    const unsigned extra = i < 4 ? 0 : (i - 2) / 2;
    dist[i] = entry(kBase, extra, base);
    base += 1u << extra;
  }
  dist[30] = dist[31] = kInvalid;
  for (unsigned s = 0; s < kCodeLengthSymbols; ++s) code_length[s] = entry(kLiteral, 0, s);

  uint8_t lengths[kLitSymbols];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  build(lengths, kLitSymbols, lit, false, fixed_lit);
  std::memset(lengths, 5, kDistSymbols);
  build(lengths, kDistSymbols, dist, false, fixed_dist);
}

// The stream's bits, lowest first, in a 64-bit buffer of which `count` are
// the next ones. Past the data's end it reads zeros and counts them as
// missing; a position that needs any of them fails.
struct Bits {
  const uint8_t* data;
  const uint8_t* end;
  const uint8_t* next;
  uint64_t buffer = 0;
  unsigned count = 0;
  size_t missing = 0;  // bytes read past the end

  Bits(const uint8_t* d, size_t size) : data(d), end(d + size), next(d) {}

  // At least 56 bits in the buffer; false once a bit past the end was used.
  bool refill() {
    if (end - next >= 8) {
      uint64_t word;
      std::memcpy(&word, next, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      // The bytes past the whole ones taken are loaded again next time,
      // to the same places.
      buffer |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
      return true;
    }
    if (8 * missing > count) return false;
    while (count <= 56) {
      if (next < end) {
        buffer |= uint64_t{*next++} << count;
      } else {
        ++missing;
      }
      count += 8;
    }
    return true;
  }
  bool need(unsigned bits) { return count >= bits || refill(); }
  unsigned peek(unsigned bits) const { return static_cast<unsigned>(buffer & ((1u << bits) - 1)); }
  void drop(unsigned bits) {
    buffer >>= bits;
    count -= bits;
  }
  unsigned take(unsigned bits) {
    const unsigned value = peek(bits);
    drop(bits);
    return value;
  }
  // The position of the next bit in the stream; false past its end.
  bool position(size_t* bit) const {
    if (8 * missing > count) return false;
    *bit = 8 * (static_cast<size_t>(next - data) + missing) - count;
    return true;
  }
  void restart_at(size_t byte) {
    next = data + byte;
    buffer = 0;
    count = 0;
    missing = 0;
  }
};

// Decodes one symbol of a table whose entry for the buffer's next bits is
// given (the buffer holding at least the longest code).
template <class T>
uint32_t resolve(const T& table, uint32_t e, uint64_t buffer) {
  if ((e & kKind) != kSubtable) return e;
  const unsigned sub_bits = (e >> 4) & 15;
  return table.entries[(e >> 16) + ((buffer >> T::kRootBitsOf) & ((1u << sub_bits) - 1))];
}

// A dynamic block's header: its code lengths, into its two tables.
bool read_dynamic_header(Bits& in, LitTable& lit, DistTable& dist) {
  if (!in.need(14)) return false;
  const unsigned lit_count = 257 + in.take(5);
  const unsigned dist_count = 1 + in.take(5);
  const unsigned code_length_count = 4 + in.take(4);
  if (lit_count > 286 || dist_count > 30) return false;
  static const uint8_t kOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < code_length_count; ++i) {
    if (!in.need(3)) return false;
    lengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  }
  const Alphabets& a = alphabets();
  CodeLengthTable code_lengths;
  if (!build(lengths, kCodeLengthSymbols, a.code_length, true, code_lengths)) return false;

  const unsigned total = lit_count + dist_count;
  unsigned have = 0;
  while (have < total) {
    if (!in.need(kCodeLengthRootBits + 7)) return false;
    const uint32_t e = code_lengths.entries[in.peek(kCodeLengthRootBits)];
    in.drop(e & 15);
    const unsigned symbol = e >> 16;
    if (symbol < 16) {
      lengths[have++] = static_cast<uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (have == 0) return false;
      value = lengths[have - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (repeat > total - have) return false;
    std::memset(lengths + have, value, repeat);
    have += repeat;
  }
  if (lengths[256] == 0) return false;  // no end of block
  return build(lengths, lit_count, a.lit, false, lit) &&
         build(lengths + lit_count, dist_count, a.dist, false, dist);
}

// One symbol of a Huffman block, its entry e looked up with at least 48
// bits in the buffer: a literal or a copy counted in produced (no distance
// may reach back before the stream's first byte), or the end of the block.
enum class Step { kSymbol, kEnd, kBad };
inline Step step(Bits& in, uint32_t e, const LitTable& lit, const DistTable& dist,
                 size_t& produced) {
  e = resolve(lit, e, in.buffer);
  const unsigned code_bits = e & 15;
  const uint32_t kind = e & kKind;
  if (kind == kLiteral) {
    in.drop(code_bits);
    ++produced;
    return Step::kSymbol;
  }
  if (kind != kBase) {
    if (kind != kEndOfBlock) return Step::kBad;
    in.drop(code_bits);
    return Step::kEnd;
  }
  const unsigned length_extra = (e >> 4) & 15;
  const size_t length = (e >> 16) + ((in.buffer >> code_bits) & ((1u << length_extra) - 1));
  in.drop(code_bits + length_extra);
  const uint32_t d =
      resolve(dist, dist.entries[in.buffer & ((1u << kDistRootBits) - 1)], in.buffer);
  if ((d & kKind) != kBase) return Step::kBad;
  const unsigned distance_bits = d & 15;
  const unsigned distance_extra = (d >> 4) & 15;
  const size_t distance = (d >> 16) + ((in.buffer >> distance_bits) & ((1u << distance_extra) - 1));
  in.drop(distance_bits + distance_extra);
  if (distance > produced) return Step::kBad;
  produced += length;
  return Step::kSymbol;
}

// A Huffman block's symbols after its header, through its end of block.
bool skip_symbols(Bits& stream, const LitTable& lit, const DistTable& dist,
                  size_t& produced_so_far) {
  // In registers, not through the references.
  Bits in = stream;
  size_t produced = produced_so_far;
  constexpr unsigned kLitMask = (1u << kLitRootBits) - 1;
  Step last = Step::kSymbol;
  // While 8 bytes can be loaded at once, every bit of the buffer is the
  // stream's after a refill, and one symbol (48 bits at most) leaves 16 of
  // them: enough to look up the next symbol's entry while the buffer is
  // refilled, which takes the load off the lookups' path.
  if (in.end - in.next >= 8) {
    in.refill();
    uint32_t e = lit.entries[in.buffer & kLitMask];
    for (;;) {
      last = step(in, e, lit, dist, produced);
      if (last != Step::kSymbol || in.end - in.next < 8) break;
      e = lit.entries[in.buffer & kLitMask];
      in.refill();
    }
  }
  // The stream's last bytes; the longest length and distance with their
  // extra bits take 48 bits.
  while (last == Step::kSymbol) {
    if (in.count < 48 && !in.refill()) return false;
    last = step(in, lit.entries[in.buffer & kLitMask], lit, dist, produced);
  }
  if (last == Step::kBad) return false;
  stream = in;
  produced_so_far = produced;
  return true;
}

}  // namespace

bool find_deflate_end(const uint8_t* data, size_t size, DeflateEnd* end) {
  Bits in(data, size);
  LitTable lit;
  DistTable dist;
  const Alphabets& a = alphabets();
  size_t produced = 0;
  for (;;) {
    size_t block = 0;
    if (!in.position(&block) || !in.need(3)) return false;
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.drop(in.count & 7);  // to the byte boundary
      if (!in.need(32)) return false;
      const unsigned length = in.take(16);
      const unsigned complement = in.take(16);
      size_t at = 0;
      if (length != (~complement & 0xffffu) || !in.position(&at)) return false;
      if (length > size - at / 8) return false;
      in.restart_at(at / 8 + length);
      produced += length;
    } else if (type == 1) {
      if (!skip_symbols(in, a.fixed_lit, a.fixed_dist, produced)) return false;
    } else if (type == 2) {
      if (!read_dynamic_header(in, lit, dist) || !skip_symbols(in, lit, dist, produced)) {
        return false;
      }
    } else {
      return false;
    }
    if (final) {
      size_t stop = 0;
      if (!in.position(&stop) || (stop + 7) / 8 != size) return false;
      end->final_bit = block;
      end->padding = static_cast<unsigned>((8 - stop % 8) % 8);
      return true;
    }
  }
}

}  // namespace brenvik_tool
