// Every vector row kernel this CPU can run gives exactly the bytes of the
// portable reference (the pixel rule applied pixel by pixel): over every
// colour, every short row length, misaligned starts, in place and not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversions/kernels/row_kernels.h"
#include "native_entry/kernel_choice.h"

namespace {

using brenvik::RowKernel;
using brenvik::RowKernels;

struct KernelSet {
  const char* conversion;
  const RowKernels* kernels;
};

const KernelSet kSets[] = {
    {"grises", &brenvik::kGrisesRowKernels},
    {"sepia", &brenvik::kSepiaRowKernels},
    {"marco", &brenvik::kMarcoRowKernels},
};

struct Candidate {
  std::string name;
  RowKernel kernel;
  const RowKernels* kernels;
  // Empty where this CPU runs the kernel, else what it lacks.
  std::string lacking;
};

// Every non-reference kernel of every set in this build, those with
// streaming stores included, each with whether this CPU can run it.
std::vector<Candidate> all_kernels() {
  std::vector<Candidate> out;
  for (const KernelSet& set : kSets) {
    const std::string prefix = std::string(set.conversion) + "/";
    const auto add = [&](const char* isa, RowKernel kernel, bool runs, const char* feature) {
      if (kernel != nullptr) {
        out.push_back({prefix + isa, kernel, set.kernels, runs ? "" : feature});
      }
    };
#if defined(BRENVIK_KERNELS_X86)
    const bool ssse3 = brenvik::cpu_has_ssse3();
    const bool avx2 = brenvik::cpu_has_avx2();
    const bool avx512 = brenvik::cpu_has_avx512bw();
    add("ssse3", set.kernels->vector, ssse3, "SSSE3");
    add("ssse3_stream", set.kernels->vector_stream, ssse3, "SSSE3");
    add("avx2", set.kernels->avx2, avx2, "AVX2");
    add("avx2_stream", set.kernels->avx2_stream, avx2, "AVX2");
    add("avx2_split", set.kernels->avx2_split, avx2, "AVX2");
    add("avx2_split_stream", set.kernels->avx2_split_stream, avx2, "AVX2");
    add("avx512", set.kernels->avx512, avx512, "AVX-512BW");
    add("avx512_stream", set.kernels->avx512_stream, avx512, "AVX-512BW");
#else
    add("vector", set.kernels->vector, true, "");
#endif
  }
  return out;
}

// The kernels this CPU can run: the ones every test below checks.
std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  for (Candidate& c : all_kernels()) {
    if (c.lacking.empty()) out.push_back(std::move(c));
  }
  return out;
}

// A kernel this CPU cannot run is proven on none of the tests here: the
// suite names each one (a skip, never silence), so that a run on an older
// CPU says what it left unproven.
TEST(KernelCoverage, EveryKernelOfTheBuildRunsOnThisCpu) {
  std::string unproven;
  for (const Candidate& c : all_kernels()) {
    if (!c.lacking.empty()) unproven += "\n  " + c.name + " (this CPU lacks " + c.lacking + ")";
  }
  if (!unproven.empty()) {
    GTEST_SKIP() << "not proven exact here, as this CPU cannot run them:" << unproven;
  }
}

// Runs a candidate as the conversion sequence does: its streaming stores
// are ordered before the results are read.
void run(RowKernel kernel, const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
         uint32_t height) {
  kernel(src, dst, width, y, height);
  brenvik::finish_streaming_stores();
}

// Runs a kernel over a picture of `width` x `rows` pixels stored without
// padding, row by row, as the conversion sequence does.
void run_rows(RowKernel kernel, const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t rows) {
  for (uint32_t y = 0; y != rows; ++y) {
    const size_t at = 4 * static_cast<size_t>(width) * y;
    kernel(src + at, dst + at, width, y, rows);
  }
  brenvik::finish_streaming_stores();
}

// Index of the first differing pixel, or -1.
long first_difference(const uint8_t* a, const uint8_t* b, size_t pixels) {
  if (std::memcmp(a, b, 4 * pixels) == 0) return -1;
  for (size_t i = 0; i != pixels; ++i) {
    if (std::memcmp(a + 4 * i, b + 4 * i, 4) != 0) return static_cast<long>(i);
  }
  return -1;
}

// Offset of the first differing byte, or -1.
long first_byte_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i != a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(a.size());
}

TEST(KernelArithmetic, SepiaQuotientIsExactForEverySum) {
  // floor(N / 1000) as the vector kernels compute it, for every weighted sum
  // up to 1351 x 255; N >> 3 must fit 16 bits.
  for (uint32_t n = 0; n <= 1351u * 255u; ++n) {
    ASSERT_LE(n >> 3, 0xFFFFu);
    ASSERT_EQ((((n >> 3) * 33555u) >> 22), n / 1000u) << "N = " << n;
  }
}

// The NEON route: M = floor(N / 8), then the rounding doubling multiply-high
// of M (as a signed 16-bit lane) by 16777 and a saturating narrow by 6, as
// the instructions compute them. M over all of 0..65535 also covers lanes
// that read as negative.
int16_t rounding_doubling_multiply_high(int16_t a, int16_t b) {
  const int32_t product = 2 * int32_t{a} * int32_t{b} + (1 << 15);
  const int32_t high = product >> 16;  // arithmetic: floor
  return static_cast<int16_t>(high > 32767 ? 32767 : high);
}

uint8_t neon_sepia_quotient(uint32_t m) {
  const int16_t t = rounding_doubling_multiply_high(static_cast<int16_t>(static_cast<uint16_t>(m)),
                                                    16777);
  const uint32_t narrowed = static_cast<uint16_t>(t) >> 6;
  return static_cast<uint8_t>(narrowed > 255 ? 255 : narrowed);
}

TEST(KernelArithmetic, NeonSepiaQuotientIsExactForEverySum) {
  for (uint32_t m = 0; m <= 0xFFFFu; ++m) {
    const uint32_t q = m / 125u;
    ASSERT_EQ(neon_sepia_quotient(m), q > 255 ? 255 : q) << "M = " << m;
  }
  for (uint32_t n = 0; n <= 1351u * 255u; ++n) {
    const uint32_t q = n / 1000u;
    ASSERT_EQ(neon_sepia_quotient(n >> 3), q > 255 ? 255 : q) << "N = " << n;
  }
}

TEST(KernelArithmetic, GrayQuotientIsExactForEverySum) {
  for (uint32_t s = 0; s <= 765; ++s) {
    ASSERT_EQ((s * 21846u) >> 16, s / 3u) << "sum = " << s;
    ASSERT_LT(s * 21846u, 1u << 24);  // the quotient is byte 2 of the lane
  }
}

// Bytes that start on a 64-byte boundary, so that an offset into them places
// a picture or a row within a cache line, where the streaming kernels'
// ordinary and streaming stores divide.
struct alignas(64) Line {
  uint8_t bytes[64];
};

// All 2^24 colours, as a 4096 x 4096 picture, with a given alpha rule.
class KernelsEveryColour : public ::testing::TestWithParam<int> {
 protected:
  static constexpr uint32_t kSide = 4096;
  static constexpr size_t kPixels = static_cast<size_t>(kSide) * kSide;

  // Room for a picture up to a line past a line boundary.
  struct Placed {
    Placed() : lines(4 * kPixels / 64 + 1) {}
    uint8_t* at(size_t offset) { return lines.data()->bytes + offset; }
    std::vector<Line> lines;
  };

  static void fill(uint8_t* p, int alpha_rule) {
    for (size_t i = 0; i != kPixels; ++i) {
      p[4 * i + 0] = static_cast<uint8_t>(i >> 16);
      p[4 * i + 1] = static_cast<uint8_t>(i >> 8);
      p[4 * i + 2] = static_cast<uint8_t>(i);
      // -1: every alpha value in turn, skewed against the colour bytes.
      p[4 * i + 3] = alpha_rule >= 0 ? static_cast<uint8_t>(alpha_rule)
                                     : static_cast<uint8_t>(i * 7 + (i >> 12));
    }
  }
};

// The distinct pictures start 16 bytes past a line, so that each row's
// first 12 and last 4 pixels take a streaming kernel's ordinary stores
// around its whole lines; the picture converted in place starts on a line,
// where every pixel goes through each kernel's main loop.
TEST_P(KernelsEveryColour, VectorKernelsEqualTheReference) {
  Placed source, reference, result;
  uint8_t* const src = source.at(16);
  uint8_t* const expected = reference.at(16);
  uint8_t* const actual = result.at(16);
  uint8_t* const in_place = result.at(0);
  fill(src, GetParam());
  const size_t bytes = 4 * kPixels;
  for (const KernelSet& set : kSets) {
    run_rows(set.kernels->portable, src, expected, kSide, kSide);
    for (const Candidate& c : candidates()) {
      if (c.kernels != set.kernels) continue;
      SCOPED_TRACE(c.name);
      // Distinct buffers; the position-free rules also as one long row.
      std::memset(actual, 0xA5, bytes);
      run_rows(c.kernel, src, actual, kSide, kSide);
      EXPECT_EQ(first_difference(expected, actual, kPixels), -1);
      if (set.kernels->position_free) {
        std::memset(actual, 0xA5, bytes);
        run(c.kernel, src, actual, static_cast<uint32_t>(kPixels), 0, 1);
        EXPECT_EQ(first_difference(expected, actual, kPixels), -1);
      }
      std::memcpy(in_place, src, bytes);
      run_rows(c.kernel, in_place, in_place, kSide, kSide);
      EXPECT_EQ(first_difference(expected, in_place, kPixels), -1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Alpha, KernelsEveryColour, ::testing::Values(0, 255, -1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? std::string("AllAlphas")
                                                 : "Alpha" + std::to_string(info.param);
                         });

// Short rows at every start alignment: the vector steps, the tails and the
// bytes around the row (which must stay as they were).
struct KernelsShortRows : ::testing::Test {
  static constexpr size_t kMargin = 64;
  static constexpr uint32_t kMaxWidth = 64;
  // Longer rows, for the kernels whose passes take more than 64 pixels
  // (AVX-512: 64 a pass, then 32, then a masked rest; with streaming
  // stores, a head before the first line and whole lines in passes of four).
  static constexpr uint32_t kLongWidths[] = {79, 96, 127, 128, 129, 143, 160, 191};
  static constexpr uint32_t kLongest = 191;

  // Line-aligned (copies too).
  struct Buffer {
    std::vector<Line> lines;
    uint8_t* row(size_t offset) { return lines.data()->bytes + kMargin + offset; }
    const uint8_t* row(size_t offset) const { return lines.data()->bytes + kMargin + offset; }
    std::vector<uint8_t> bytes() const {
      const uint8_t* p = lines.data()->bytes;
      return std::vector<uint8_t>(p, p + 64 * lines.size());
    }
  };

  Buffer noise(uint32_t seed) {
    Buffer v{std::vector<Line>((2 * kMargin + 64 + 4 * kLongest + 63) / 64)};
    std::mt19937 gen(seed);
    for (Line& line : v.lines) {
      for (uint8_t& b : line.bytes) b = static_cast<uint8_t>(gen());
    }
    return v;
  }

  // Runs `kernel` and the reference on row `y` of `height` at byte offsets
  // into fresh buffers and compares the whole buffers.
  void check(const Candidate& c, uint32_t width, size_t src_offset, size_t dst_offset, uint32_t y,
             uint32_t height) {
    const Buffer src = noise(width * 131u + static_cast<uint32_t>(src_offset));
    const Buffer background = noise(7u + static_cast<uint32_t>(dst_offset));
    Buffer expected = background;
    Buffer actual = background;
    c.kernels->portable(src.row(src_offset), expected.row(dst_offset), width, y, height);
    run(c.kernel, src.row(src_offset), actual.row(dst_offset), width, y, height);
    ASSERT_EQ(first_byte_difference(expected.bytes(), actual.bytes()), -1)
        << c.name << " width " << width << " src offset " << src_offset << " dst offset "
        << dst_offset << " y " << y << " of " << height;

    // In place: the row converted over itself equals the distinct result.
    Buffer in_place = src;
    uint8_t* row = in_place.row(src_offset);
    run(c.kernel, row, row, width, y, height);
    Buffer expected_in_place = src;
    c.kernels->portable(src.row(src_offset), expected_in_place.row(src_offset), width, y, height);
    ASSERT_EQ(first_byte_difference(expected_in_place.bytes(), in_place.bytes()), -1)
        << c.name << " in place, width " << width << " offset " << src_offset << " y " << y;
  }
};

TEST_F(KernelsShortRows, EveryWidthUpTo64AndLongerRowsAtEveryStart) {
  // Byte offsets 1 to 3 misalign the pixels themselves; pixel offsets 1 and
  // 3 (4 and 12 bytes) misalign the vector steps.
  const size_t offsets[] = {0, 1, 2, 3, 4, 12, 13};
  std::vector<uint32_t> widths;
  for (uint32_t width = 0; width <= kMaxWidth; ++width) widths.push_back(width);
  widths.insert(widths.end(), std::begin(kLongWidths), std::end(kLongWidths));
  for (const Candidate& c : candidates()) {
    for (uint32_t width : widths) {
      for (size_t src_offset : offsets) {
        for (size_t dst_offset : {size_t{0}, size_t{3}, size_t{4}, src_offset}) {
          // Row 30 of 60 is inside the frame's rows; the other rules ignore it.
          check(c, width, src_offset, dst_offset, 30, 60);
        }
      }
    }
  }
}

// Rows whose whole destination lines (the streaming kernels' streaming
// stores) number 0 to 9, one pixel short of them, exactly them and one
// pixel past, from every pixel position within a line: the passes of four
// lines, the single lines after them and the ordinary stores on either side.
// For the frame also a row in its top band, and its side bands fall on every
// side of the split as the width changes.
TEST_F(KernelsShortRows, RowsAroundTheStreamingSplit) {
  for (const Candidate& c : candidates()) {
    for (size_t dst_offset = 0; dst_offset != 64; dst_offset += 4) {
      const uint32_t head = static_cast<uint32_t>((64 - dst_offset) % 64 / 4);
      for (uint32_t lines = 0; lines <= 9; ++lines) {
        for (uint32_t extra : {0u, 1u, 2u}) {
          if (head + 16 * lines + extra == 0) continue;
          const uint32_t width = head + 16 * lines + extra - 1;
          ASSERT_LE(width, kLongest);
          for (size_t src_offset : {dst_offset, dst_offset + 1, size_t{0}}) {
            check(c, width, src_offset, dst_offset, 30, 60);
          }
          if (c.kernels == &brenvik::kMarcoRowKernels) {
            check(c, width, dst_offset, dst_offset, 5, 60);
          }
        }
      }
    }
  }
}

TEST_F(KernelsShortRows, FrameRowsAroundTheBands) {
  struct Rows {
    uint32_t height;
    std::vector<uint32_t> ys;
  };
  // The top band is rows 0 to 10, the bottom one the last 10 rows; 21 rows
  // or fewer are all band, and H - 10 wraps below 10. Rows from 2^31 on are
  // negative as the signed y of the rule.
  const Rows table[] = {
      {0, {0, 5}},
      {9, {0, 8}},
      {10, {0, 9}},
      {21, {10, 11, 20}},
      {22, {10, 11, 12, 21}},
      {23, {10, 11, 12, 13}},
      {100, {0, 10, 11, 12, 50, 88, 89, 90, 99}},
      {0xFFFFFFFFu, {11, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF4u, 0xFFFFFFF5u}},
  };
  for (const Candidate& c : candidates()) {
    if (c.kernels != &brenvik::kMarcoRowKernels) continue;
    for (const Rows& rows : table) {
      for (uint32_t y : rows.ys) {
        for (uint32_t width = 0; width <= kMaxWidth; ++width) {
          // Every pixel position in a line for the destination (the
          // streaming kernels write a band's pixels and copied ones into
          // the same lines), and a misaligned source.
          for (size_t dst_offset = 0; dst_offset != 64; dst_offset += 4) {
            check(c, width, dst_offset, dst_offset, y, rows.height);
          }
          check(c, width, 1, 4, y, rows.height);
        }
      }
    }
  }
}

#if defined(BRENVIK_KERNELS_X86)
// What GCC's own reading of cpuid (and XCR0) says the CPU has: the
// expectation the library's choice is held to.
struct GccCpuView {
  bool avx512, avx2, ssse3;
};
GccCpuView gcc_cpu_view() {
  __builtin_cpu_init();
  return {__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"),
          static_cast<bool>(__builtin_cpu_supports("avx2")),
          static_cast<bool>(__builtin_cpu_supports("ssse3"))};
}
#endif

TEST(KernelChoice, TakesEachKernelExactlyWhereTheCpuHasIt) {
#if defined(BRENVIK_KERNELS_X86)
  const auto [avx512, avx2, ssse3] = gcc_cpu_view();
  const bool split = brenvik::cpu_splits_256bit();
  EXPECT_EQ(brenvik::cpu_has_avx512bw(), avx512);
  EXPECT_EQ(brenvik::cpu_has_avx2(), avx2);
  EXPECT_EQ(brenvik::cpu_has_ssse3(), ssse3);
  EXPECT_TRUE(!split || avx2);
  for (const KernelSet& set : kSets) {
    SCOPED_TRACE(set.conversion);
    const RowKernels& k = *set.kernels;
    EXPECT_EQ(brenvik::choose_row_kernel(k),
              avx512 && k.avx512 != nullptr    ? k.avx512
              : split && k.avx2_split != nullptr ? k.avx2_split
              : avx2                           ? k.avx2
              : ssse3                          ? k.vector
                                               : k.portable);
  }
  // Every kernel in its place: a streaming kernel where an ordinary one
  // belongs gives the same bytes, so only this tells them apart.
  using brenvik::kGrisesRowKernels;
  using brenvik::kMarcoRowKernels;
  using brenvik::kSepiaRowKernels;
  const struct {
    const char* place;
    RowKernel actual, expected;
  } places[] = {
      {"sepia ssse3", kSepiaRowKernels.vector, &brenvik::sepia_row_ssse3},
      {"sepia ssse3_stream", kSepiaRowKernels.vector_stream, &brenvik::sepia_row_ssse3_stream},
      {"sepia avx2", kSepiaRowKernels.avx2, &brenvik::sepia_row_avx2},
      {"sepia avx2_stream", kSepiaRowKernels.avx2_stream, &brenvik::sepia_row_avx2_stream},
      {"sepia avx2_split", kSepiaRowKernels.avx2_split, &brenvik::sepia_row_avx2_split},
      {"sepia avx2_split_stream", kSepiaRowKernels.avx2_split_stream,
       &brenvik::sepia_row_avx2_split_stream},
      {"sepia avx512", kSepiaRowKernels.avx512, &brenvik::sepia_row_avx512},
      {"sepia avx512_stream", kSepiaRowKernels.avx512_stream, &brenvik::sepia_row_avx512_stream},
      {"grises avx512", kGrisesRowKernels.avx512, &brenvik::grises_row_avx512},
      {"grises avx512_stream", kGrisesRowKernels.avx512_stream,
       &brenvik::grises_row_avx512_stream},
      {"marco avx512", kMarcoRowKernels.avx512, &brenvik::marco_row_avx512},
      {"marco avx512_stream", kMarcoRowKernels.avx512_stream, &brenvik::marco_row_avx512_stream},
  };
  for (const auto& p : places) EXPECT_EQ(p.actual, p.expected) << p.place;
#elif defined(BRENVIK_KERNELS_NEON)
  EXPECT_FALSE(brenvik::cpu_has_avx2());
  EXPECT_FALSE(brenvik::cpu_has_avx512bw());
  for (const KernelSet& set : kSets) {
    EXPECT_EQ(set.kernels->avx2, nullptr);
    EXPECT_EQ(brenvik::choose_row_kernel(*set.kernels), set.kernels->vector);
  }
  EXPECT_EQ(brenvik::kSepiaRowKernels.vector, &brenvik::sepia_row_neon);
#else
  GTEST_SKIP() << "no vector kernels on this processor";
#endif
}

// The set brenvik --version names, from what GCC's own cpuid reading says of
// this CPU. Under an emulated CPU (the x86 suites' runs on qemu's CPU models)
// BRENVIK_EXPECTED_KERNEL_SET names the set that model must get, so that a
// model whose features did not reach the program cannot pass unseen.
TEST(KernelChoice, NamesTheSetAConversionTakesOnThisCpu) {
#if defined(BRENVIK_KERNELS_X86)
  const GccCpuView cpu = gcc_cpu_view();
  const std::string expected = cpu.avx512                                 ? "avx512"
                               : cpu.avx2 && brenvik::cpu_splits_256bit() ? "avx2 (128-bit halves)"
                               : cpu.avx2                                 ? "avx2"
                               : cpu.ssse3                                ? "ssse3"
                                                                          : "portable";
#elif defined(BRENVIK_KERNELS_NEON)
  const std::string expected = "neon";
#else
  const std::string expected = "portable";
#endif
  EXPECT_EQ(brenvik::chosen_kernel_set_name(), expected);
  if (const char* model_gets = std::getenv("BRENVIK_EXPECTED_KERNEL_SET")) {
    EXPECT_EQ(expected, model_gets) << "what this CPU model gives the program";
  }
}

// The CPUs whose 256-bit operations are split in two, by vendor and leaf 1's
// EAX (family and model as the vendors count them).
TEST(KernelChoice, KnowsWhichCpusSplit256BitOperations) {
  const struct {
    const char* vendor;
    uint32_t eax;
    bool splits;
    const char* what;
  } table[] = {
      {"AuthenticAMD", 0x00800F11u, true, "Zen 1 (family 0x17, model 0x01)"},
      {"AuthenticAMD", 0x00800F82u, true, "Zen+ (model 0x08)"},
      {"AuthenticAMD", 0x00810F81u, true, "Zen+ APU (model 0x18)"},
      {"AuthenticAMD", 0x00820F01u, true, "Zen 1 APU (model 0x20)"},
      {"AuthenticAMD", 0x00830F10u, false, "Zen 2 (model 0x31)"},
      {"AuthenticAMD", 0x00870F10u, false, "Zen 2 (model 0x71)"},
      {"AuthenticAMD", 0x00A00F11u, false, "Zen 3 (family 0x19)"},
      {"AuthenticAMD", 0x00B00F20u, false, "Zen 5 (family 0x1A)"},
      {"AuthenticAMD", 0x00700F01u, false, "Jaguar (family 0x16)"},
      {"HygonGenuine", 0x00900F01u, true, "Hygon Dhyana (family 0x18)"},
      {"GenuineIntel", 0x000906EAu, false, "Coffee Lake"},
      {"GenuineIntel", 0x00800F11u, false, "the signature of a Zen 1 from another vendor"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(brenvik::cpu_splits_256bit_operations(row.vendor, row.eax), row.splits) << row.what;
  }
}

// Streaming stores from the threshold on, with the kernel of the same
// instruction set, and only where the set has them.
TEST(KernelChoice, StreamsFromTheThresholdOn) {
  const uint64_t threshold = brenvik::streaming_threshold();
  ASSERT_GT(threshold, 0u);
  for (const KernelSet& set : kSets) {
    SCOPED_TRACE(set.conversion);
    const RowKernel ordinary = brenvik::choose_row_kernel(*set.kernels);
    const RowKernels& k = *set.kernels;
    const RowKernel streaming = ordinary == k.avx512       ? k.avx512_stream
                                : ordinary == k.avx2_split ? k.avx2_split_stream
                                : ordinary == k.avx2       ? k.avx2_stream
                                : ordinary == k.vector     ? k.vector_stream
                                                           : nullptr;
    const struct {
      uint64_t footprint;
      bool streams;
    } table[] = {
        {0, false},
        {64 * 64 * 8, threshold <= 64 * 64 * 8},
        {threshold - 1, false},
        {threshold, streaming != nullptr},
        {uint64_t{1} << 40, streaming != nullptr},
    };
    for (const auto& row : table) {
      const brenvik::RowChoice choice = brenvik::choose_row_kernel(*set.kernels, row.footprint);
      EXPECT_EQ(choice.streaming, row.streams) << "footprint " << row.footprint;
      EXPECT_EQ(choice.row, row.streams ? streaming : ordinary) << "footprint " << row.footprint;
    }
  }
}

// The CPU is asked once per process, by whichever call comes first. Threads
// that race for that first call (the answer forgotten before each round)
// all get the answer of a lone first call; under ThreadSanitizer the race
// must be clean.
TEST(KernelChoice, ThreadsRacingForTheFirstCallAgree) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  struct Answer {
    bool ssse3 = false, avx2 = false, avx512 = false;
    uint64_t threshold = 0;
    brenvik::RowChoice large{nullptr, false}, small{nullptr, false};
    bool operator==(const Answer& o) const {
      return ssse3 == o.ssse3 && avx2 == o.avx2 && avx512 == o.avx512 && threshold == o.threshold &&
             large.row == o.large.row && large.streaming == o.large.streaming &&
             small.row == o.small.row && small.streaming == o.small.streaming;
    }
  };
  // The first call of a thread is the choice itself, as in a conversion.
  const auto ask = [] {
    Answer a;
    a.large = brenvik::choose_row_kernel(brenvik::kSepiaRowKernels, uint64_t{1} << 40);
    a.small = brenvik::choose_row_kernel(brenvik::kSepiaRowKernels, 0);
    a.ssse3 = brenvik::cpu_has_ssse3();
    a.avx2 = brenvik::cpu_has_avx2();
    a.avx512 = brenvik::cpu_has_avx512bw();
    a.threshold = brenvik::streaming_threshold();
    return a;
  };
  brenvik::forget_cpu_facts_for_tests();
  const Answer lone = ask();
  for (int round = 0; round < kRounds; ++round) {
    brenvik::forget_cpu_facts_for_tests();
    std::vector<Answer> answers(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&answers, &waiting, &ask, t] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) std::this_thread::yield();
        answers[t] = ask();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(answers[t] == lone) << "round " << round << ", thread " << t;
    }
  }
}

}  // namespace
