// Bitmaps whose buffers touch an inaccessible page: each buffer is exactly
// height x stride bytes, placed either so that it ends where a PROT_NONE page
// begins or so that it begins right where one ends. Any byte the library
// reads or writes past either end of a bitmap faults, and the fault kills
// the test. Every case also checks its result: refused calls leave both
// bitmaps untouched and log the right error; accepted calls write exactly
// the reference pixels.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/test_support.h"

namespace brenvik_test {
namespace {

using host_platform::HostBitmap;

// Chooses which end is exact to the byte. The size is rarely a whole number of pages, so the other
// end usually has slack that hides an overrun, and each case has to run with both placements.
enum class Placement { kEndsAtGuard, kStartsAfterGuard };

// `size` accessible bytes between two inaccessible pages.
class GuardedBuffer {
 public:
  // Maps one guard page, the data pages and a second guard page as one block. For 100 bytes and
  // 4096-byte pages that is 12288 bytes; the second guard starts at 8192, so data begins at 8092
  // for kEndsAtGuard and at 4096 for kStartsAfterGuard.
  GuardedBuffer(std::size_t size, Placement placement) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. A size of 0 gives none, so the guards meet and data_ points at the
    // second one: not null, but with no accessible byte.
    const std::size_t data_pages = (size + page - 1) / page;
    length_ = (data_pages + 2) * page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    // Set before the guards are protected, so the destructor unmaps the block even when mprotect
    // fails.
    base_ = static_cast<uint8_t*>(base);
    uint8_t* trailing_guard = base_ + page + data_pages * page;
    if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(trailing_guard, page, PROT_NONE) != 0) {
      return;
    }
    data_ = placement == Placement::kEndsAtGuard ? trailing_guard - size : base_ + page;
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  // A copy would unmap the same block twice.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return {data_, data_ + size_}; }

 private:
  std::size_t size_;
  std::size_t length_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

struct Shape {
  uint32_t width, height, stride;
};

struct GuardedBitmap {
  GuardedBitmap(const Shape& shape, Placement placement, uint32_t seed)
      : buffer(std::size_t{shape.height} * shape.stride, placement) {
    bitmap.info = {shape.width, shape.height, shape.stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0};
    bitmap.pixels = buffer.data();
    // The fill repeats for a given seed and differs between seeds, so source and destination start
    // out unlike and a missed write shows. It covers row padding too, where a stray write would
    // otherwise go unnoticed.
    uint32_t state = seed * 2654435761u + 1u;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat after short cycles.
      buffer.data()[i] = static_cast<uint8_t>(state >> 24);
    }
  }
  jobject object() { return host_platform::as_jobject(bitmap); }

  GuardedBuffer buffer;
  HostBitmap bitmap;
};

struct GuardCase {
  const char* name;
  Shape source;
  Shape destination;  // unused when in_place
  bool in_place;
  const char* error;  // the refusal's log line, or nullptr when accepted
};

// Accepted cases vary width, padding and destination size; refused ones are often off by a single
// step. column_into_row has 17 pixels on both sides, so comparing areas would not refuse it.
// padded_strides_unaligned has 52 bytes of pixels in rows of 55 and 61, so rows start at odd
// addresses.
const GuardCase kGuardCases[] = {
    {"one_pixel", {1, 1, 4}, {1, 1, 4}, false, nullptr},
    {"one_column", {1, 37, 4}, {1, 37, 4}, false, nullptr},
    {"one_row", {37, 1, 148}, {37, 1, 148}, false, nullptr},
    {"frame_sized_tight", {25, 23, 100}, {25, 23, 100}, false, nullptr},
    // Rows of whole vector blocks and of blocks with a tail, rows packed
    // back to back: the last pixel of the last row touches the guard.
    {"block_wide_tight", {32, 3, 128}, {32, 3, 128}, false, nullptr},
    {"odd_wide_tight", {67, 5, 268}, {67, 5, 268}, false, nullptr},
    {"odd_wide_into_wider", {67, 5, 268}, {70, 5, 280}, false, nullptr},
    {"in_place_odd_wide_tight", {67, 3, 268}, {}, true, nullptr},
    {"padded_strides_unaligned", {13, 9, 55}, {13, 9, 61}, false, nullptr},
    {"larger_destination", {13, 9, 52}, {20, 12, 83}, false, nullptr},
    {"zero_width", {0, 5, 0}, {0, 5, 0}, false, nullptr},
    {"zero_height", {7, 0, 28}, {7, 0, 28}, false, nullptr},
    {"in_place_one_pixel", {1, 1, 4}, {}, true, nullptr},
    {"in_place_padded", {29, 23, 121}, {}, true, nullptr},
    {"destination_narrower", {16, 8, 64}, {15, 8, 60}, false,
     "Bitmap destino menor que origen ! origen 16x8;destino 15x8"},
    {"destination_shorter", {16, 8, 64}, {16, 7, 64}, false,
     "Bitmap destino menor que origen ! origen 16x8;destino 16x7"},
    {"destination_narrower_and_shorter", {24, 24, 96}, {9, 5, 36}, false,
     "Bitmap destino menor que origen ! origen 24x24;destino 9x5"},
    {"column_into_row", {1, 17, 4}, {17, 1, 68}, false,
     "Bitmap destino menor que origen ! origen 1x17;destino 17x1"},
    {"source_stride_one_byte_short", {16, 8, 63}, {16, 8, 64}, false,
     "Bitmap avance invalido ! ancho 16;avance 63"},
    {"destination_stride_one_pixel_short", {16, 8, 64}, {16, 8, 60}, false,
     "Bitmap avance invalido ! ancho 16;avance 60"},
    {"source_stride_zero", {5, 3, 0}, {5, 3, 20}, false, "Bitmap avance invalido ! ancho 5;avance 0"},
    {"in_place_stride_short", {16, 8, 62}, {}, true, "Bitmap avance invalido ! ancho 16;avance 62"},
};

// Found by GoogleTest through the argument's namespace, so a failure shows the case name and not
// the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Placement p, std::ostream* out) {
  *out << (p == Placement::kEndsAtGuard ? "ends at guard" : "starts after guard");
}

using Param = std::tuple<GuardCase, MethodCase, Placement>;

// GoogleTest needs unique names made of letters, digits and underscores, so the placement gets its
// own suffix here instead of the spaced text that PrintTo writes.
std::string param_name(const testing::TestParamInfo<Param>& info) {
  const auto& [c, method, placement] = info.param;
  return std::string(c.name) + "_" + method.method.name +
         (placement == Placement::kEndsAtGuard ? "_EndsAtGuard" : "_StartsAfterGuard");
}

class GuardPageTest : public testing::TestWithParam<Param> {};

TEST_P(GuardPageTest, StaysInsideBothBitmaps) {
  const auto& [c, method, placement] = GetParam();
  GuardedBitmap source(c.source, placement, 1);
  std::unique_ptr<GuardedBitmap> distinct;
  if (!c.in_place) distinct = std::make_unique<GuardedBitmap>(c.destination, placement, 2);
  // In place, both names refer to one object, so the call gets the same jobject twice and the
  // checks below look at one set of counters.
  GuardedBitmap& destination = c.in_place ? source : *distinct;
  ASSERT_TRUE(source.buffer.ok() && destination.buffer.ok()) << "mmap or mprotect failed";

  // Taken before the call, because an in-place run overwrites the pixels the reference has to be
  // computed from.
  const std::vector<uint8_t> source_before = source.buffer.bytes();
  // Starts from what the destination holds now, so padding and pixels outside the source's area
  // are expected to stay unchanged. For a refused call this copy is the whole expectation.
  std::vector<uint8_t> expected = destination.buffer.bytes();
  if (c.error == nullptr) {
    const Shape& s = c.source;
    // The two strides can differ. In padded_strides_unaligned pixel (2, 1) is read at 55 + 8 = 63
    // and expected at 61 + 8 = 69.
    const uint32_t stride = destination.bitmap.info.stride;
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint8_t* p = &source_before[std::size_t{y} * s.stride + 4u * x];
        // The reference gets the source's size, so a larger destination does not change the
        // expected picture.
        const Rgba value = method.reference({p[0], p[1], p[2], p[3]}, x, y, s.width, s.height);
        std::memcpy(&expected[std::size_t{y} * stride + 4u * x], value.data(), 4);
      }
    }
  }

  // The log is shared by the whole process and would still hold lines from the previous case.
  host_platform::clear_log();
  call(method.method, source.object(), destination.object());

  EXPECT_EQ(destination.buffer.bytes(), expected);
  // In place, the source is the destination and was meant to change.
  if (!c.in_place) {
    EXPECT_EQ(source.buffer.bytes(), source_before);
  }
  const std::vector<LogLine> log = host_platform::log_lines();
  // Stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  if (c.error != nullptr) {
    EXPECT_EQ(log.back(), error(c.error));
    // A refusal has to come before either bitmap is locked, not merely before pixels are written.
    EXPECT_EQ(source.bitmap.lock_count, 0);
    EXPECT_EQ(destination.bitmap.lock_count, 0);
  } else {
    EXPECT_EQ(log.back(), info("unlocking pixels"));
    // The last line alone would miss a warning or error logged earlier in an accepted call.
    for (const LogLine& line : log) {
      EXPECT_EQ(line.priority, ANDROID_LOG_INFO) << line.text;
    }
    EXPECT_EQ(source.bitmap.locks_held, 0);
    EXPECT_EQ(destination.bitmap.locks_held, 0);
    // Neither counter can go negative, so a zero sum means both are zero.
    EXPECT_EQ(source.bitmap.unbalanced_unlocks + destination.bitmap.unbalanced_unlocks, 0);
  }
}

// Crosses every case with every method and both placements, so a row added to kGuardCases is
// picked up without further changes.
INSTANTIATE_TEST_SUITE_P(AllMethods, GuardPageTest,
                         testing::Combine(testing::ValuesIn(kGuardCases),
                                          testing::ValuesIn(kMethodCases),
                                          testing::Values(Placement::kEndsAtGuard,
                                                          Placement::kStartsAfterGuard)),
                         param_name);

}  // namespace
}  // namespace brenvik_test
