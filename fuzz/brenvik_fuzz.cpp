// libFuzzer target: the six exports on host bitmaps whose descriptions,
// platform results and pixels come from the input.
//
// Every buffer is allocated exactly as large as its description says
// (height x stride bytes), so AddressSanitizer reports any byte the library
// touches outside a bitmap. Besides crashes, each run checks the whole
// outcome against a model of the conversion sequence and aborts on a
// difference: the exact log, the exact order of platform calls and their
// results, balanced locks, a refused call leaving the destination
// byte-identical, and an accepted call writing exactly the reference pixels
// of the W x H walk and nothing else.
//
// Input layout (little-endian; bytes past the end of the input read as 0):
//   byte 0       export: value % 6 (the three methods, then their aliases)
//   byte 1       bit 0: one bitmap is both source and destination
//   bytes 2-35   source description (below)
//   bytes 36-69  destination description (unused with bit 0)
//   bytes 70-    pixel bytes, repeated to fill the source
// A description is seven fields, each a kind byte then a 32-bit value,
// except flags (the value alone):
//   width, height  kind % 4: 0 value % 40, 1 an edge value (kEdgeValues),
//                  2 value % 1100 (width) or value % 100 (height),
//                  3 value as is
//   stride         kind % 6: 0 4 x width, 1 4 x width + value % 64,
//                  2 4 x width - 1 - value % 4, 3 an edge value,
//                  4 value as is, 5 width (all in 32-bit unsigned arithmetic)
//   format         kind even: RGBA_8888, odd: value
//   flags          value
//   getInfo, lock  kind % 4: 0 and 1 success (0), 2 value as is,
//                  3 -1 - value % 3 (the platform's own failure codes)
// fuzz/make_corpus.py writes inputs in this layout.
#include <android/bitmap.h>
#include <android/log.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/brenvik_exports.h"
#include "tests/test_support.h"

namespace {

using host_platform::BitmapCall;
using host_platform::CallJournal;
using host_platform::CallRecord;
using host_platform::HostBitmap;
using host_platform::LogLine;

// Largest buffer a run allocates; larger descriptions get an empty buffer
// when the call must refuse them, and are skipped when it would walk them.
constexpr uint64_t kMaxBitmapBytes = 4u << 20;
// Rows of an accepted walk, for zero-width sources whose buffer is empty.
constexpr uint64_t kMaxRows = 1u << 20;

constexpr uint32_t kEdgeValues[] = {
    0,          1,          2,          3,          4,          7,          8,
    9,          10,         11,         15,         16,         17,         21,
    22,         23,         31,         32,         33,         63,         64,
    65,         0x3ffffffe, 0x3fffffff, 0x40000000, 0x40000001, 0x7ffffffe, 0x7fffffff,
    0x80000000, 0x80000001, 0xbfffffff, 0xc0000000, 0xfffffffc, 0xfffffffd, 0xfffffffe,
    0xffffffff,
};
constexpr size_t kEdgeCount = sizeof(kEdgeValues) / sizeof(kEdgeValues[0]);

constexpr size_t kDescriptionBytes = 34;
constexpr size_t kHeaderBytes = 2 + 2 * kDescriptionBytes;

struct Export {
  const char* name;  // also the entry message
  size_t method;     // index in brenvik_test::kMethodCases
  brenvik_test::NativeMethod native;
};

const Export kExports[] = {
    {"convertirGrises", 0, &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises},
    {"convertirSepia", 1, &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia},
    {"convertirMarco", 2, &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco},
    {"convertirGrises", 0, &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirGrises},
    {"convertirSepia", 1, &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirSepia},
    {"convertirMarco", 2, &Java_com_korvath_brenvik_Vuzir_1ovuve_convertirMarco},
};

// Reads the input front to back; past its end every byte is 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : (pos_++, 0); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// `medium` bounds the kind-2 values: long rows are worth more than many
// rows, and big buffers slow every run down.
uint32_t decode_dimension(Reader& in, uint32_t medium) {
  const uint8_t kind = in.byte();
  const uint32_t v = in.u32();
  switch (kind % 4) {
    case 0: return v % 40;
    case 1: return kEdgeValues[v % kEdgeCount];
    case 2: return v % medium;
    default: return v;
  }
}

uint32_t decode_stride(Reader& in, uint32_t width) {
  const uint8_t kind = in.byte();
  const uint32_t v = in.u32();
  switch (kind % 6) {
    case 0: return 4u * width;
    case 1: return 4u * width + v % 64;
    case 2: return 4u * width - 1u - v % 4;
    case 3: return kEdgeValues[v % kEdgeCount];
    case 4: return v;
    default: return width;
  }
}

int decode_result(Reader& in) {
  const uint8_t kind = in.byte();
  const uint32_t v = in.u32();
  switch (kind % 4) {
    case 2: return static_cast<int>(v);
    case 3: return -1 - static_cast<int>(v % 3);
    default: return ANDROID_BITMAP_RESULT_SUCCESS;
  }
}

void decode_description(Reader& in, HostBitmap& bitmap) {
  AndroidBitmapInfo& info = bitmap.info;
  info.width = decode_dimension(in, 1100);
  info.height = decode_dimension(in, 100);
  info.stride = decode_stride(in, info.width);
  const uint8_t format_kind = in.byte();
  const uint32_t format = in.u32();
  info.format = format_kind % 2 == 0 ? ANDROID_BITMAP_FORMAT_RGBA_8888 : static_cast<int32_t>(format);
  info.flags = in.u32();
  bitmap.get_info_result = decode_result(in);
  bitmap.lock_result = decode_result(in);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string describe(const HostBitmap& b) {
  const AndroidBitmapInfo& i = b.info;
  return format("width %u height %u stride %u format %d flags %u getInfo %d lock %d", i.width,
                i.height, i.stride, i.format, i.flags, b.get_info_result, b.lock_result);
}

// What the conversion sequence must do with one input.
struct Expected {
  std::vector<LogLine> log;
  CallJournal journal;
  bool converts = false;
};

Expected model(const Export& method, HostBitmap& src, HostBitmap& dst) {
  Expected e;
  auto info = [&](std::string text) {
    e.log.push_back({ANDROID_LOG_INFO, "rezuvavevu", std::move(text)});
  };
  auto error = [&](std::string text) {
    e.log.push_back({ANDROID_LOG_ERROR, "rezuvavevu", std::move(text)});
  };
  auto description = [&](const AndroidBitmapInfo& i) {
    info(format("imagen color :: ancho %d;alto %d;avance %d;formato %d;flags %d",
                static_cast<int>(i.width), static_cast<int>(i.height),
                static_cast<int>(i.stride), static_cast<int>(i.format),
                static_cast<int>(i.flags)));
  };
  auto stride_ok = [&](const AndroidBitmapInfo& i) {
    if (uint64_t{i.stride} >= 4 * uint64_t{i.width}) return true;
    error(format("Bitmap avance invalido ! ancho %d;avance %d", static_cast<int>(i.width),
                 static_cast<int>(i.stride)));
    return false;
  };

  info(method.name);
  e.journal.push_back({&src, BitmapCall::GetInfo, src.get_info_result});
  if (src.get_info_result < 0) {
    error(format("AndroidBitmap_getInfo() failed ! error=%d", src.get_info_result));
    return e;
  }
  e.journal.push_back({&dst, BitmapCall::GetInfo, dst.get_info_result});
  if (dst.get_info_result < 0) {
    error(format("AndroidBitmap_getInfo() failed ! error=%d", dst.get_info_result));
    return e;
  }
  description(src.info);
  if (src.info.format != ANDROID_BITMAP_FORMAT_RGBA_8888) {
    error("Bitmap no es formato RGBA_8888 !");
    return e;
  }
  description(dst.info);
  if (dst.info.format != ANDROID_BITMAP_FORMAT_RGBA_8888) {
    error("Bitmap no es formato RGBA_8888 !");
    return e;
  }
  if (!stride_ok(src.info) || !stride_ok(dst.info)) return e;
  if (dst.info.width < src.info.width || dst.info.height < src.info.height) {
    error(format("Bitmap destino menor que origen ! origen %dx%d;destino %dx%d",
                 static_cast<int>(src.info.width), static_cast<int>(src.info.height),
                 static_cast<int>(dst.info.width), static_cast<int>(dst.info.height)));
    return e;
  }
  e.journal.push_back({&src, BitmapCall::Lock, src.lock_result});
  if (src.lock_result < 0)
    error(format("AndroidBitmap_lockPixels() failed ! error=%d", src.lock_result));
  e.journal.push_back({&dst, BitmapCall::Lock, dst.lock_result});
  if (dst.lock_result < 0)
    error(format("AndroidBitmap_lockPixels() fallo ! error=%d", dst.lock_result));
  e.converts = src.lock_result >= 0 && dst.lock_result >= 0;
  info("unlocking pixels");
  if (src.lock_result >= 0) e.journal.push_back({&src, BitmapCall::Unlock, 0});
  if (dst.lock_result >= 0) e.journal.push_back({&dst, BitmapCall::Unlock, 0});
  return e;
}

struct Case {
  const Export* method;
  bool same;
  HostBitmap* src;
  HostBitmap* dst;
};

[[noreturn]] void fail(const Case& c, const std::string& what) {
  std::fprintf(stderr, "\nINVARIANT VIOLATED: %s\n  method %s%s\n  source      %s\n", what.c_str(),
               c.method->name, c.same ? " (one bitmap as source and destination)" : "",
               describe(*c.src).c_str());
  if (!c.same) std::fprintf(stderr, "  destination %s\n", describe(*c.dst).c_str());
  std::fprintf(stderr, "  log:\n");
  for (const LogLine& line : host_platform::log_lines())
    std::fprintf(stderr, "    %s\n", host_platform::brief(line).c_str());
  std::abort();
}

void check_bytes(const Case& c, const char* which, const std::vector<uint8_t>& expected,
                 const uint8_t* actual) {
  if (expected.empty() || std::memcmp(expected.data(), actual, expected.size()) == 0) return;
  size_t at = 0;
  while (expected[at] == actual[at]) ++at;
  fail(c, format("%s byte %zu is %u, expected %u", which, at, actual[at], expected[at]));
}

uint64_t described_bytes(const AndroidBitmapInfo& info) {
  return uint64_t{info.height} * info.stride;
}

}  // namespace

// BRENVIK_FUZZ_ECHO=1 prints each run's log, to see what an input does.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* echo = std::getenv("BRENVIK_FUZZ_ECHO");
  host_platform::set_log_echo(echo != nullptr && echo[0] == '1');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const Export& method = kExports[in.byte() % 6];
  const bool same = (in.byte() & 1) != 0;

  HostBitmap src_bitmap;
  HostBitmap dst_bitmap;
  decode_description(in, src_bitmap);
  decode_description(in, dst_bitmap);
  HostBitmap& src = src_bitmap;
  HostBitmap& dst = same ? src_bitmap : dst_bitmap;
  const Case c{&method, same, &src, &dst};

  const Expected expected = model(method, src, dst);
  const uint32_t width = src.info.width;
  const uint32_t height = src.info.height;
  if (expected.converts && height > kMaxRows) return -1;

  // Exactly described buffers; an oversized one stays empty, which only a
  // call that refuses it or never locks it may be given.
  std::unique_ptr<uint8_t[]> src_pixels, dst_pixels;
  size_t src_size = 0, dst_size = 0;
  auto allocate = [&](HostBitmap& b, std::unique_ptr<uint8_t[]>& pixels, size_t& bytes) {
    const uint64_t described = described_bytes(b.info);
    if (described > kMaxBitmapBytes) {
      if (expected.converts) return false;
      bytes = 0;
    } else {
      bytes = static_cast<size_t>(described);
    }
    pixels.reset(new uint8_t[bytes]);
    b.pixels = pixels.get();
    return true;
  };
  if (!allocate(src, src_pixels, src_size)) return -1;
  if (!same && !allocate(dst, dst_pixels, dst_size)) return -1;
  if (same) dst_size = src_size;

  // The source repeats the input's pixel bytes; the destination starts as a
  // pattern that no conversion writes by accident everywhere.
  const size_t pixel_bytes = size > kHeaderBytes ? size - kHeaderBytes : 0;
  const uint8_t* pixel_data = data + kHeaderBytes;
  uint8_t* src_mem = static_cast<uint8_t*>(src.pixels);
  uint8_t* dst_mem = static_cast<uint8_t*>(dst.pixels);
  for (size_t i = 0; i < src_size; ++i)
    src_mem[i] = pixel_bytes != 0 ? pixel_data[i % pixel_bytes] : static_cast<uint8_t>(i * 37u);
  if (!same) {
    uint32_t state = static_cast<uint32_t>(dst_size) * 2654435761u + 1u;
    for (size_t i = 0; i < dst_size; ++i) {
      state = state * 1103515245u + 12345u;
      dst_mem[i] = static_cast<uint8_t>(state >> 24);
    }
  }
  const std::vector<uint8_t> src_before(src_mem, src_mem + src_size);
  const std::vector<uint8_t> dst_before(dst_mem, dst_mem + dst_size);

  CallJournal journal;
  src.journal = &journal;
  dst.journal = &journal;
  host_platform::clear_log();
  method.native(nullptr, nullptr, as_jobject(src), as_jobject(dst));

  // The log, line for line.
  const std::vector<LogLine> log = host_platform::log_lines();
  for (size_t i = 0; i < log.size() || i < expected.log.size(); ++i) {
    if (i >= log.size())
      fail(c, "log ends early; missing \"" + expected.log[i].text + "\"");
    if (i >= expected.log.size())
      fail(c, "unexpected log line \"" + host_platform::brief(log[i]) + "\"");
    if (!(log[i] == expected.log[i]))
      fail(c, format("log line %zu: expected priority %d \"%s\"", i, expected.log[i].priority,
                     expected.log[i].text.c_str()));
  }
  if (expected.converts && log.back().text != "unlocking pixels")
    fail(c, "a converting call does not end with \"unlocking pixels\"");

  // The platform calls, in order, and the locks they leave.
  for (size_t i = 0; i < journal.size() || i < expected.journal.size(); ++i) {
    if (i >= journal.size() || i >= expected.journal.size())
      fail(c, format("%zu platform calls, expected %zu", journal.size(), expected.journal.size()));
    const CallRecord& got = journal[i];
    const CallRecord& want = expected.journal[i];
    if (got.bitmap != want.bitmap || got.call != want.call || got.result != want.result)
      fail(c, format("platform call %zu: %s of the %s, expected %s of the %s", i,
                     host_platform::call_name(got.call), got.bitmap == &src ? "source" : "destination",
                     host_platform::call_name(want.call),
                     want.bitmap == &src ? "source" : "destination"));
  }
  for (const HostBitmap* b : {&src, &dst}) {
    if (b->unbalanced_unlocks != 0) fail(c, "unlock without a lock");
    if (b->locks_held != 0) fail(c, "a lock is still held after the call");
  }

  // The pixels: the reference result inside the walk, every other byte as
  // it was, the source unchanged unless it is also the destination.
  std::vector<uint8_t> want = dst_before;
  if (expected.converts) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const size_t s = size_t{y} * src.info.stride + 4u * size_t{x};
        const size_t d = size_t{y} * dst.info.stride + 4u * size_t{x};
        const brenvik_test::Rgba pixel{src_before[s], src_before[s + 1], src_before[s + 2],
                                       src_before[s + 3]};
        const brenvik_test::Rgba result =
            brenvik_test::kMethodCases[method.method].reference(pixel, x, y, width, height);
        std::memcpy(&want[d], result.data(), 4);
      }
    }
  }
  check_bytes(c, same ? "bitmap" : "destination", want, dst_mem);
  if (!same) check_bytes(c, "source", src_before, src_mem);
  return 0;
}
