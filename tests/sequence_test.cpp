// The conversion sequence as seen from outside: its log, the platform calls
// it makes, and what it writes, for a normal call and every way it can fail.
#include <gtest/gtest.h>

#include <functional>

#include "tests/test_support.h"

namespace brenvik_test {
namespace {

using host_platform::BitmapCall;
using host_platform::CallJournal;
using host_platform::CallRecord;
using host_platform::HostBitmap;

// A journalled source and destination with patterned pixels; the
// destination has padded rows so that stray writes show.
struct CallFixture {
  // The 30x25 default is spelled out in the expected texts of kFailures, such as "origen 30x25",
  // so changing it means changing that table. At width 30 a destination row takes 4 * 30 + 12 =
  // 132 bytes, 12 of them padding.
  CallFixture(uint32_t width = 30, uint32_t height = 25)
      : source(width, height), destination(width, height, 4 * width + 12) {
    // Different seeds give the two bitmaps different bytes, so an unconverted destination does not
    // pass for a copy of the source.
    fill_pattern(source, 1);
    fill_pattern(destination, 2);
    // Both bitmaps record into one journal, which keeps the order of calls across the pair. They
    // hold the address of this object's member, so the fixture has to stay where it was built.
    source.bitmap.journal = &journal;
    destination.bitmap.journal = &journal;
    // The log outlives a single test. Clearing it here lets tests compare all of log_lines() with
    // an exact list.
    host_platform::clear_log();
  }

  // Takes the snapshot right before converting, so a test can alter the bitmaps first and still
  // compare against the bytes the call met.
  void run(const Method& method) {
    before = destination.bytes;
    call(method, source.object(), destination.object());
  }

  // Reduces each journal record to bitmap address and call kind, pairs that compare directly with
  // a literal list; the address tells source from destination.
  std::vector<std::pair<const HostBitmap*, BitmapCall>> calls() const {
    std::vector<std::pair<const HostBitmap*, BitmapCall>> out;
    for (const CallRecord& record : journal) out.emplace_back(record.bitmap, record.call);
    return out;
  }

  OwnedBitmap source;
  OwnedBitmap destination;
  CallJournal journal;
  std::vector<uint8_t> before;
};

class SequenceTest : public ::testing::TestWithParam<MethodCase> {};

// Runs once for each entry of kMethodCases.
TEST_P(SequenceTest, NormalCallLogsLocksConvertsAndUnlocksInOrder) {
  CallFixture f;
  f.run(GetParam().method);

  const std::vector<LogLine> expected_log = {
      info(GetParam().method.name),
      info(description_line(f.source.bitmap.info)),
      info(description_line(f.destination.bitmap.info)),
      info("unlocking pixels"),
  };
  EXPECT_EQ(host_platform::log_lines(), expected_log);

  const HostBitmap* src = &f.source.bitmap;
  const HostBitmap* dst = &f.destination.bitmap;
  // Both infos are read before the first lock, and the source is unlocked before the destination,
  // in the same order as they were locked. The comparison is exact, so an additional platform call
  // fails it too.
  const std::vector<std::pair<const HostBitmap*, BitmapCall>> expected_calls = {
      {src, BitmapCall::GetInfo}, {dst, BitmapCall::GetInfo}, {src, BitmapCall::Lock},
      {dst, BitmapCall::Lock},    {src, BitmapCall::Unlock},  {dst, BitmapCall::Unlock},
  };
  EXPECT_EQ(f.calls(), expected_calls);
  for (const HostBitmap* bitmap : {src, dst}) {
    EXPECT_EQ(bitmap->lock_count, 1);
    EXPECT_EQ(bitmap->unlock_count, 1);
    EXPECT_EQ(bitmap->locks_held, 0);
  }
  EXPECT_EQ(f.destination.bytes, expected_destination(GetParam(), f.source, f.destination));
}

TEST_P(SequenceTest, ListedExportNameRunsTheSameConversion) {
  // Each method is published under two names; both must behave alike.
  static const NativeMethod kListed[] = {
      &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirGrises,
      &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirSepia,
      &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirMarco,
  };
  // MethodCase holds a reference into kMethods, which survives copying the case, so the address
  // difference is the method's index: the sepia case gives 1. kListed must therefore keep the
  // order of kMethods.
  const std::size_t index = static_cast<std::size_t>(&GetParam().method - kMethods);
  CallFixture f;
  f.before = f.destination.bytes;
  kListed[index](nullptr, nullptr, f.source.object(), f.destination.object());
  // The entry message names the conversion, so it shows that the listed name reached the intended
  // method.
  EXPECT_EQ(host_platform::log_lines().front(), info(GetParam().method.name));
  EXPECT_EQ(f.destination.bytes, expected_destination(GetParam(), f.source, f.destination));
}

// Zero width and zero height are each tried. An empty source is not refused: the call runs through
// its full log and lock sequence.
TEST_P(SequenceTest, EmptySourceLocksAndUnlocksButWritesNothing) {
  for (const auto& size : {std::make_pair(0u, 7u), std::make_pair(7u, 0u)}) {
    SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
    // Building a new fixture each round also clears the log, which the exact comparison below
    // depends on. Only its source is used.
    CallFixture f(size.first, size.second);
    // A non-empty destination gives a stray write bytes to damage, and 8x8 is large enough for
    // both sources to pass the size check.
    OwnedBitmap destination(8, 8);
    fill_pattern(destination, 3);
    const std::vector<uint8_t> before = destination.bytes;
    call(GetParam().method, f.source.object(), destination.object());

    const std::vector<LogLine> expected_log = {
        info(GetParam().method.name),
        info(description_line(f.source.bitmap.info)),
        info(description_line(destination.bitmap.info)),
        info("unlocking pixels"),
    };
    EXPECT_EQ(host_platform::log_lines(), expected_log);
    EXPECT_EQ(destination.bytes, before);
    EXPECT_EQ(f.source.bitmap.lock_count, 1);
    EXPECT_EQ(destination.bitmap.lock_count, 1);
    EXPECT_EQ(f.source.bitmap.unlock_count, 1);
    EXPECT_EQ(destination.bitmap.unlock_count, 1);
  }
}

TEST_P(SequenceTest, WalksEachBitmapByItsOwnStrideAndWritesOnlyTheSourceArea) {
  // Strides are in bytes. With a source stride of 176 and a destination stride of 160, row 1
  // starts at byte 176 in one and 160 in the other, so using one stride for both would shift each
  // further row by 16 bytes, or 4 pixels.
  struct Layout {
    uint32_t src_width, src_height, src_stride, dst_width, dst_height, dst_stride;
  };
  const Layout layouts[] = {
      {40, 30, 160, 40, 30, 160},  // tight rows, same size
      {40, 30, 160, 40, 30, 200},  // padded destination rows
      {40, 30, 176, 40, 30, 160},  // padded source rows
      {40, 30, 164, 57, 45, 260},  // larger, padded destination
      {1, 1, 4, 3, 2, 12},         // a single pixel
      {33, 1, 132, 33, 1, 132},    // a single row
      {1, 33, 8, 1, 33, 4},        // a single column
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << l.src_width << "x" << l.src_height << "/" << l.src_stride
                                    << " -> " << l.dst_width << "x" << l.dst_height << "/"
                                    << l.dst_stride);
    OwnedBitmap source(l.src_width, l.src_height, l.src_stride);
    OwnedBitmap destination(l.dst_width, l.dst_height, l.dst_stride);
    fill_pattern(source, 4);
    fill_pattern(destination, 5);
    // Must be computed before the call: expected_destination starts from the destination's current
    // bytes, so padding and pixels beyond the source area are held to their earlier values. It
    // hands the source's size to the reference, so the black frame follows the source even inside
    // the larger 57x45 destination.
    const std::vector<uint8_t> expected = expected_destination(GetParam(), source, destination);
    call(GetParam().method, source.object(), destination.object());
    EXPECT_EQ(destination.bytes, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, SequenceTest, ::testing::ValuesIn(kMethodCases),
                         [](const auto& info) { return method_case_name(info.param); });

// Every way a call can be refused or fail, with the exact log and calls.
struct FailureCase {
  // Becomes part of the generated test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  // Changes reported info or result codes before the call; the pixel bytes stay as filled.
  std::function<void(HostBitmap& src, HostBitmap& dst)> arrange;
  // Log lines after the entry message; "$S" and "$D" stand for the source's
  // and the destination's description lines.
  std::vector<LogLine> log;
  std::vector<std::pair<char, BitmapCall>> calls;  // 's' or 'd'
};

const BitmapCall G = BitmapCall::GetInfo, L = BitmapCall::Lock, U = BitmapCall::Unlock;

// The rows also fix the order of the checks. Descriptions are logged only once both infos are
// read, and the source's format is judged before the destination is described, so SourceNotRgba
// has no "$D". A 30-pixel row needs 4 * 30 = 120 bytes, so a stride of 119 is refused. Refusals
// before locking log no "unlocking pixels"; after a failed lock the other bitmap is still tried,
// and only a bitmap that was locked is unlocked.
const FailureCase kFailures[] = {
    {"SourceInfoFails", [](HostBitmap& s, HostBitmap&) { s.get_info_result = -1; },
     {error("AndroidBitmap_getInfo() failed ! error=-1")},
     {{'s', G}}},
    {"DestinationInfoFails", [](HostBitmap&, HostBitmap& d) { d.get_info_result = -2; },
     {error("AndroidBitmap_getInfo() failed ! error=-2")},
     {{'s', G}, {'d', G}}},
    {"SourceNotRgba", [](HostBitmap& s, HostBitmap&) { s.info.format = 4; },
     {info("$S"), error("Bitmap no es formato RGBA_8888 !")},
     {{'s', G}, {'d', G}}},
    {"DestinationNotRgba", [](HostBitmap&, HostBitmap& d) { d.info.format = 8; },
     {info("$S"), info("$D"), error("Bitmap no es formato RGBA_8888 !")},
     {{'s', G}, {'d', G}}},
    {"DestinationNarrower", [](HostBitmap&, HostBitmap& d) { d.info.width = 29; },
     {info("$S"), info("$D"), error("Bitmap destino menor que origen ! origen 30x25;destino 29x25")},
     {{'s', G}, {'d', G}}},
    {"DestinationShorter", [](HostBitmap&, HostBitmap& d) { d.info.height = 3; },
     {info("$S"), info("$D"), error("Bitmap destino menor que origen ! origen 30x25;destino 30x3")},
     {{'s', G}, {'d', G}}},
    {"SourceStrideTooSmall", [](HostBitmap& s, HostBitmap&) { s.info.stride = 119; },
     {info("$S"), info("$D"), error("Bitmap avance invalido ! ancho 30;avance 119")},
     {{'s', G}, {'d', G}}},
    {"DestinationStrideTooSmall", [](HostBitmap&, HostBitmap& d) { d.info.stride = 4; },
     {info("$S"), info("$D"), error("Bitmap avance invalido ! ancho 30;avance 4")},
     {{'s', G}, {'d', G}}},
    {"SourceLockFails", [](HostBitmap& s, HostBitmap&) { s.lock_result = -3; },
     {info("$S"), info("$D"), error("AndroidBitmap_lockPixels() failed ! error=-3"),
      info("unlocking pixels")},
     {{'s', G}, {'d', G}, {'s', L}, {'d', L}, {'d', U}}},
    {"DestinationLockFails", [](HostBitmap&, HostBitmap& d) { d.lock_result = -1; },
     {info("$S"), info("$D"), error("AndroidBitmap_lockPixels() fallo ! error=-1"),
      info("unlocking pixels")},
     {{'s', G}, {'d', G}, {'s', L}, {'d', L}, {'s', U}}},
    {"BothLocksFail",
     [](HostBitmap& s, HostBitmap& d) {
       // Distinct codes show which lock each error line reports.
       s.lock_result = -2;
       d.lock_result = -4;
     },
     {info("$S"), info("$D"), error("AndroidBitmap_lockPixels() failed ! error=-2"),
      error("AndroidBitmap_lockPixels() fallo ! error=-4"), info("unlocking pixels")},
     {{'s', G}, {'d', G}, {'s', L}, {'d', L}}},
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Each method is paired with each failure: 3 methods by 11 rows make 33 tests.
class FailureTest : public ::testing::TestWithParam<std::tuple<MethodCase, FailureCase>> {};

TEST_P(FailureTest, LogsTheFailureAndLeavesDestinationUntouched) {
  const Method& method = std::get<0>(GetParam()).method;
  const FailureCase& failure = std::get<1>(GetParam());
  CallFixture f;
  failure.arrange(f.source.bitmap, f.destination.bitmap);
  f.run(method);

  std::vector<LogLine> expected_log = {info(method.name)};
  // Copies each line, since the table is shared by all tests. The placeholders are filled in after
  // arrange has run, so the text carries the altered values: DestinationNarrower expects "ancho
  // 29" in its "$D" line.
  for (LogLine line : failure.log) {
    if (line.text == "$S") line.text = description_line(f.source.bitmap.info);
    if (line.text == "$D") line.text = description_line(f.destination.bitmap.info);
    expected_log.push_back(line);
  }
  EXPECT_EQ(host_platform::log_lines(), expected_log);

  // The table can't know the addresses of this test's bitmaps, so 's' and 'd' are turned into them
  // here.
  std::vector<std::pair<const HostBitmap*, BitmapCall>> expected_calls;
  for (const auto& c : failure.calls) {
    expected_calls.emplace_back(c.first == 's' ? &f.source.bitmap : &f.destination.bitmap,
                                c.second);
  }
  EXPECT_EQ(f.calls(), expected_calls);
  // Compares the whole buffer, row padding included.
  EXPECT_EQ(f.destination.bytes, f.before);
  for (const HostBitmap* bitmap : {&f.source.bitmap, &f.destination.bitmap}) {
    EXPECT_EQ(bitmap->locks_held, 0) << "a lock was left held";
    EXPECT_EQ(bitmap->unbalanced_unlocks, 0) << "unlocked without a lock";
  }
}

// Joins both names, as in convertirSepia_SourceLockFails.
INSTANTIATE_TEST_SUITE_P(
    AllMethods, FailureTest,
    ::testing::Combine(::testing::ValuesIn(kMethodCases), ::testing::ValuesIn(kFailures)),
    [](const auto& info) {
      return method_case_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST(SequenceTest, ZeroWidthDestinationOfZeroWidthSourceIsAccepted) {
  // Nothing to write, so nothing to refuse: stride 0 fits a 0-pixel row.
  OwnedBitmap source(0, 5);
  OwnedBitmap destination(0, 5);
  // No CallFixture is built here, so the log has to be cleared by hand.
  host_platform::clear_log();
  call(kMethods[0], source.object(), destination.object());
  // A refused call would end the log with its error line, so this last line shows the sizes and
  // strides were accepted.
  EXPECT_EQ(host_platform::log_lines().back(), info("unlocking pixels"));
}

}  // namespace
}  // namespace brenvik_test
