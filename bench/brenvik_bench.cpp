// Single-thread timings of libbrenvik on pictures from 1x1 to 4000x3000,
// source and destination distinct:
//   memcpy/<size>                  copying the same bytes with memcpy
//   stream_copy/<size>             copying them with streaming stores (AVX2
//                                  or SSE2): every byte read once and written
//                                  once, the floor out of the caches
//   <method>/<size>                the exported method, a whole call through
//                                  the host bitmap service and log
//   null_platform/<method>/<size>  the exported method of the same
//                                  libbrenvik.so (or --brenvik_library=FILE)
//                                  through a platform that does nothing: the
//                                  library's own toll per call
//   kernel/<rule>/<isa>/<size>     one row kernel walked over the picture as
//                                  the sequence walks it (portable = the
//                                  reference)
//   double_route/sepia/<size>      sepia computed literally in double
//                                  precision with the float step, same flags
//   libyuv/<function>/<size>       libyuv's functions for the same work
//   kernel/<rule>/<isa>_stream/..  the same kernel with streaming stores
//   paired/<method>/<size>         the null_platform call and stream_copy
//                                  taking turns on the same buffers, each
//                                  timed: counter x_stream_copy_paired, the
//                                  ratio of their total times (drift of a
//                                  shared machine hits both alike); the time
//                                  shown is the method's. /dst+16/ moves the
//                                  destination 16 bytes past a cache line,
//                                  /both+16/ both pictures
//   sweep/...                      with --brenvik_sweep only: ordinary
//                                  against streaming stores at sizes around
//                                  the last-level cache, distinct and in place
// Counters: ns_per_px (wall clock), and x_memcpy and x_stream_copy, the
// ratios to memcpy and to stream_copy of the same size in the same run (the
// same statistic: median to median with repetitions). Medians:
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true. The
// context names the CPU (cpu_model, cpu_family from /proc/cpuinfo).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/null_platform/null_platform.h"
#include "conversions/kernels/row_kernels.h"
#include "native_entry/kernel_choice.h"
#include "tests/brenvik_exports.h"

#if defined(BRENVIK_KERNELS_X86)
#include <immintrin.h>
#endif

#if defined(BRENVIK_BENCH_LIBYUV)
#include <libyuv.h>
#endif

namespace {

struct Size {
  uint32_t width, height;
  std::string label() const { return std::to_string(width) + "x" + std::to_string(height); }
  size_t pixels() const { return static_cast<size_t>(width) * height; }
};

const Size kSizes[] = {{1, 1}, {64, 64}, {640, 480}, {4000, 3000}};

void fill_noise(uint8_t* p, size_t bytes) {
  uint32_t state = 12345u;
  for (size_t i = 0; i != bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = static_cast<uint8_t>(state >> 24);
  }
}

// Pixel buffers starting on a page (and so a cache line) boundary, or
// `src_offset` and `dst_offset` bytes past one, written once before timing
// so that no page faults are timed.
struct Buffers {
  explicit Buffers(const Size& size, size_t src_offset = 0, size_t dst_offset = 0)
      : bytes(4 * size.pixels()),
        src_block(allocate(bytes + src_offset)),
        dst_block(allocate(bytes + dst_offset)),
        src(src_block + src_offset),
        dst(dst_block + dst_offset) {
    fill_noise(src, bytes);
    std::memset(dst, 0, bytes);
  }
  ~Buffers() {
    std::free(src_block);
    std::free(dst_block);
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  static uint8_t* allocate(size_t n) {
    return static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096));
  }
  size_t bytes;
  uint8_t* src_block;
  uint8_t* dst_block;
  uint8_t* src;
  uint8_t* dst;
};

// The reporter replaces "px" by ns_per_px and x_memcpy (see RatioReporter),
// taking the size from the name.
void set_counters(benchmark::State& state, const Size& size) {
  state.counters["px"] = benchmark::Counter(static_cast<double>(size.pixels()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(8 * size.pixels()));
}

void bench_memcpy(benchmark::State& state, Size size) {
  Buffers b(size);
  for (auto _ : state) {
    std::memcpy(b.dst, b.src, b.bytes);
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

#if defined(BRENVIK_KERNELS_X86)
// Whole destination lines, the source wherever it falls.
__attribute__((target("avx2"))) void stream_copy_avx2(const uint8_t* src, uint8_t* dst,
                                                      size_t lines) {
  for (size_t i = 0; i != lines; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64 * i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 64 * i), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 64 * i + 32), b);
  }
}
void stream_copy_sse2(const uint8_t* src, uint8_t* dst, size_t lines) {
  for (size_t i = 0; i != 4 * lines; ++i) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16 * i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)));
  }
}
#endif

// A copy with streaming stores: memcpy up to the destination's first cache
// line boundary, streaming stores of whole lines, memcpy of the rest, the
// fence.
void stream_copy(const uint8_t* src, uint8_t* dst, size_t bytes) {
  size_t head = (64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64;
  if (head > bytes) head = bytes;
  std::memcpy(dst, src, head);
  const size_t lines = (bytes - head) / 64;
#if defined(BRENVIK_KERNELS_X86)
  if (brenvik::cpu_has_avx2()) {
    stream_copy_avx2(src + head, dst + head, lines);
  } else {
    stream_copy_sse2(src + head, dst + head, lines);
  }
  _mm_sfence();
#else
  std::memcpy(dst + head, src + head, 64 * lines);
#endif
  const size_t done = head + 64 * lines;
  std::memcpy(dst + done, src + done, bytes - done);
}

void bench_stream_copy(benchmark::State& state, Size size) {
  Buffers b(size);
  for (auto _ : state) {
    stream_copy(b.src, b.dst, b.bytes);
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

void bench_method(benchmark::State& state, brenvik_test::Method method, Size size) {
  host_platform::OwnedBitmap source(size.width, size.height);
  host_platform::OwnedBitmap destination(size.width, size.height);
  fill_noise(source.bytes.data(), source.bytes.size());
  host_platform::set_log_echo(false);
  for (auto _ : state) {
    brenvik_test::call(method, source.object(), destination.object());
    benchmark::ClobberMemory();
    // The host log keeps every line; a handful of strings per call.
    host_platform::clear_log();
  }
  set_counters(state, size);
}

// A kernel over the picture as the conversion sequence walks it: one long
// row for the position-free rules (the rows have no padding), else row by row.
void walk(brenvik::RowKernel kernel, bool position_free, const Size& size, const uint8_t* src,
          uint8_t* dst) {
  if (position_free) {
    kernel(src, dst, static_cast<uint32_t>(size.pixels()), 0, 1);
    return;
  }
  for (uint32_t y = 0; y != size.height; ++y) {
    const size_t at = 4 * static_cast<size_t>(size.width) * y;
    kernel(src + at, dst + at, size.width, y, size.height);
  }
}

// A kernel over the picture, into the destination or, in_place, over the
// source itself.
void bench_kernel(benchmark::State& state, brenvik::RowKernel kernel, bool position_free,
                  Size size, bool in_place) {
  Buffers b(size);
  uint8_t* dst = in_place ? b.src : b.dst;
  for (auto _ : state) {
    walk(kernel, position_free, size, b.src, dst);
    brenvik::finish_streaming_stores();
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

// The exported methods of one libbrenvik.so loaded, with the do-nothing
// platform, into a link-map namespace of its own: the process's own copy
// keeps the host platform.
struct NullPlatformLibrary {
  brenvik_test::NativeMethod methods[3] = {nullptr, nullptr, nullptr};
  std::string error;

  explicit NullPlatformLibrary(const std::string& library) {
    const std::string dir = BRENVIK_NULL_PLATFORM_DIR;
    void* first = dlmopen(LM_ID_NEWLM, (dir + "/libjnigraphics.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    Lmid_t lmid = 0;
    if (first == nullptr || dlinfo(first, RTLD_DI_LMID, &lmid) != 0 ||
        dlmopen(lmid, (dir + "/liblog.so").c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      error = dlerror();
      return;
    }
    // Its NEEDED libjnigraphics.so and liblog.so are the ones just loaded.
    void* handle = dlmopen(lmid, library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = dlerror();
      return;
    }
    for (int m = 0; m != 3; ++m) {
      const std::string name =
          std::string("Java_com_korvath_brenvik_Vuduv_1oduze_") + brenvik_test::kMethods[m].name;
      methods[m] = reinterpret_cast<brenvik_test::NativeMethod>(dlsym(handle, name.c_str()));
      if (methods[m] == nullptr) error = name + " not found in " + library;
    }
  }
};

void bench_null_platform(benchmark::State& state, brenvik_test::NativeMethod method, Size size) {
  Buffers b(size);
  const uint32_t stride = 4 * size.width;
  NullPlatformBitmap source{{size.width, size.height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0},
                            b.src};
  NullPlatformBitmap destination{
      {size.width, size.height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0}, b.dst};
  for (auto _ : state) {
    method(nullptr, nullptr, reinterpret_cast<jobject>(&source),
           reinterpret_cast<jobject>(&destination));
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

// A call and the streaming copy of the same bytes, in turns on the same
// buffers: the ratio of the two sums of times is what the machine's drift
// (other tenants, clock changes) moves least.
void bench_paired(benchmark::State& state, brenvik_test::NativeMethod method, Size size,
                  size_t src_offset, size_t dst_offset) {
  Buffers b(size, src_offset, dst_offset);
  const uint32_t stride = 4 * size.width;
  NullPlatformBitmap source{{size.width, size.height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0},
                            b.src};
  NullPlatformBitmap destination{
      {size.width, size.height, stride, ANDROID_BITMAP_FORMAT_RGBA_8888, 0}, b.dst};
  using Clock = std::chrono::steady_clock;
  Clock::duration copy_time{0};
  Clock::duration method_time{0};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    stream_copy(b.src, b.dst, b.bytes);
    benchmark::ClobberMemory();
    const Clock::time_point t1 = Clock::now();
    method(nullptr, nullptr, reinterpret_cast<jobject>(&source),
           reinterpret_cast<jobject>(&destination));
    benchmark::ClobberMemory();
    const Clock::time_point t2 = Clock::now();
    copy_time += t1 - t0;
    method_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  set_counters(state, size);
  state.counters["x_stream_copy_paired"] =
      benchmark::Counter(std::chrono::duration<double>(method_time).count() /
                         std::chrono::duration<double>(copy_time).count());
}

// The sepia rule computed literally: double-precision products and
// sums in the order (c0 r + c1 g) + c2 b, rounded to float, clamped at
// 255.0, truncated; green and blue re-read the red and green bytes.
struct DoubleRouteSepiaRule {
  static inline uint8_t channel(double r, double g, double b, double c0, double c1, double c2) {
    const double p = c0 * r;
    const double q = c1 * g;
    const double u = p + q;
    const double t = c2 * b;
    const double sum = u + t;
    float value = static_cast<float>(sum);
    if (value > 255.0f) value = 255.0f;
    return static_cast<uint8_t>(static_cast<unsigned>(value));
  }
  static inline void apply(const uint8_t* s, uint8_t* d, int32_t, int32_t, uint32_t, uint32_t) {
    const double g = s[1];
    const double b = s[2];
    double r = s[0];
    d[0] = channel(r, g, b, 0.393, 0.769, 0.189);
    r = s[0];
    d[1] = channel(r, g, b, 0.349, 0.686, 0.168);
    const double g2 = s[1];
    d[2] = channel(r, g2, b, 0.272, 0.534, 0.131);
    d[3] = s[3];
  }
};

#if defined(BRENVIK_BENCH_LIBYUV)
// libyuv's "ARGB" is B, G, R, A in memory; the timings do not depend on it.
void bench_libyuv_gray(benchmark::State& state, Size size) {
  Buffers b(size);
  const int stride = static_cast<int>(4 * size.width);
  for (auto _ : state) {
    libyuv::ARGBGrayTo(b.src, stride, b.dst, stride, static_cast<int>(size.width),
                       static_cast<int>(size.height));
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

void bench_libyuv_color_matrix(benchmark::State& state, Size size) {
  Buffers b(size);
  const int stride = static_cast<int>(4 * size.width);
  // Sepia weights in 1/64, rows and columns in libyuv's B, G, R, A order.
  static const int8_t kMatrix[16] = {8, 34, 17, 0, 11, 44, 22, 0, 12, 49, 25, 0, 0, 0, 0, 64};
  for (auto _ : state) {
    libyuv::ARGBColorMatrix(b.src, stride, b.dst, stride, kMatrix, static_cast<int>(size.width),
                            static_cast<int>(size.height));
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

// ARGBSepia alone, toning the source in place.
void bench_libyuv_sepia_in_place(benchmark::State& state, Size size) {
  Buffers b(size);
  const int stride = static_cast<int>(4 * size.width);
  for (auto _ : state) {
    libyuv::ARGBSepia(b.src, stride, 0, 0, static_cast<int>(size.width),
                      static_cast<int>(size.height));
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}

// ARGBSepia works in place only: copy, then tone the copy.
void bench_libyuv_copy_sepia(benchmark::State& state, Size size) {
  Buffers b(size);
  const int stride = static_cast<int>(4 * size.width);
  for (auto _ : state) {
    libyuv::ARGBCopy(b.src, stride, b.dst, stride, static_cast<int>(size.width),
                     static_cast<int>(size.height));
    libyuv::ARGBSepia(b.dst, stride, 0, 0, static_cast<int>(size.width),
                      static_cast<int>(size.height));
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
}
#endif

struct Rule {
  const char* name;
  const brenvik::RowKernels* kernels;
};
const Rule kRules[] = {{"grises", &brenvik::kGrisesRowKernels},
                       {"sepia", &brenvik::kSepiaRowKernels},
                       {"marco", &brenvik::kMarcoRowKernels}};

struct Variant {
  std::string name;
  brenvik::RowKernel kernel;
};

// The kernels of a rule that this CPU runs, by instruction set.
std::vector<Variant> variants(const brenvik::RowKernels& k) {
  std::vector<Variant> out{{"portable", k.portable}};
#if defined(BRENVIK_KERNELS_X86)
  if (brenvik::cpu_has_ssse3()) {
    out.push_back({"ssse3", k.vector});
    out.push_back({"ssse3_stream", k.vector_stream});
  }
  if (brenvik::cpu_has_avx2()) {
    out.push_back({"avx2", k.avx2});
    out.push_back({"avx2_stream", k.avx2_stream});
  }
  if (k.avx2_split != nullptr && brenvik::cpu_has_avx2()) {
    out.push_back({"avx2_split", k.avx2_split});
    out.push_back({"avx2_split_stream", k.avx2_split_stream});
  }
  if (k.avx512 != nullptr && brenvik::cpu_has_avx512bw()) {
    out.push_back({"avx512", k.avx512});
    out.push_back({"avx512_stream", k.avx512_stream});
  }
#elif defined(BRENVIK_KERNELS_NEON)
  out.push_back({"neon", k.vector});
#endif
  return out;
}

void register_all(const NullPlatformLibrary& null_platform, bool sweep) {
  for (const Size& size : kSizes) {
    const std::string at = "/" + size.label();
    benchmark::RegisterBenchmark(("memcpy" + at).c_str(), bench_memcpy, size);
    benchmark::RegisterBenchmark(("stream_copy" + at).c_str(), bench_stream_copy, size);
    for (const brenvik_test::Method& method : brenvik_test::kMethods) {
      benchmark::RegisterBenchmark((method.name + at).c_str(), bench_method, method, size);
    }
    if (null_platform.error.empty()) {
      for (int m = 0; m != 3; ++m) {
        benchmark::RegisterBenchmark(
            (std::string("null_platform/") + brenvik_test::kMethods[m].name + at).c_str(),
            bench_null_platform, null_platform.methods[m], size);
      }
      // Pairs only where the streaming copy is the yardstick: out of cache.
      if (size.pixels() >= 1000000) {
        const struct {
          const char* name;
          size_t src, dst;
        } kPlacements[] = {{"", 0, 0}, {"dst+16/", 0, 16}, {"both+16/", 16, 16}};
        for (const auto& place : kPlacements) {
          for (int m = 0; m != 3; ++m) {
            const std::string name = std::string("paired/") + brenvik_test::kMethods[m].name +
                                     "/" + place.name + size.label();
            benchmark::RegisterBenchmark(name.c_str(), bench_paired, null_platform.methods[m],
                                         size, place.src, place.dst)
                ->UseManualTime();
          }
        }
      }
    }
    for (const Rule& rule : kRules) {
      const std::string prefix = std::string("kernel/") + rule.name + "/";
      const bool free = rule.kernels->position_free;
      for (const Variant& v : variants(*rule.kernels)) {
        benchmark::RegisterBenchmark((prefix + v.name + at).c_str(), bench_kernel, v.kernel, free,
                                     size, false);
      }
    }
    benchmark::RegisterBenchmark(("double_route/sepia" + at).c_str(), bench_kernel,
                                 &brenvik::rule_row<DoubleRouteSepiaRule>, true, size, false);
#if defined(BRENVIK_BENCH_LIBYUV)
    benchmark::RegisterBenchmark(("libyuv/ARGBGrayTo" + at).c_str(), bench_libyuv_gray, size);
    benchmark::RegisterBenchmark(("libyuv/ARGBColorMatrix" + at).c_str(),
                                 bench_libyuv_color_matrix, size);
    benchmark::RegisterBenchmark(("libyuv/ARGBCopy+ARGBSepia" + at).c_str(),
                                 bench_libyuv_copy_sepia, size);
    benchmark::RegisterBenchmark(("libyuv/ARGBSepia_in_place" + at).c_str(),
                                 bench_libyuv_sepia_in_place, size);
#endif
  }
  if (!sweep) return;
  // Pictures 2000 pixels wide whose source and destination together take
  // 4 to 96 MB; each size has its memcpy and stream_copy for the ratios.
  for (uint32_t height : {125u, 250u, 500u, 750u, 1000u, 1250u, 1500u, 2000u, 3000u}) {
    const Size size{2000, height};
    const std::string at = "/" + size.label();
    benchmark::RegisterBenchmark(("memcpy" + at).c_str(), bench_memcpy, size);
    benchmark::RegisterBenchmark(("stream_copy" + at).c_str(), bench_stream_copy, size);
    for (const Rule& rule : kRules) {
      for (const Variant& v : variants(*rule.kernels)) {
        if (v.name == "portable") continue;
        const std::string name = std::string("sweep/") + rule.name + "/" + v.name;
        benchmark::RegisterBenchmark((name + at).c_str(), bench_kernel, v.kernel,
                                     rule.kernels->position_free, size, false);
        benchmark::RegisterBenchmark((name + "/in_place" + at).c_str(), bench_kernel, v.kernel,
                                     rule.kernels->position_free, size, true);
      }
    }
  }
}

// Adds three counters to every run from the wall-clock time per iteration:
// ns_per_px, and x_memcpy and x_stream_copy, ns_per_px divided by that of
// memcpy or stream_copy of the same size, same statistic (median to median
// with repetitions; the standard deviation of a ratio treats the yardstick's
// as exact), from the same run; both yardsticks are registered first for
// each size.
template <typename Base>
class RatioReporter : public Base {
 public:
  using Run = benchmark::BenchmarkReporter::Run;

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> with_ratio = runs;
    for (Run& run : with_ratio) {
      const auto px = run.counters.find("px");
      if (px == run.counters.end()) continue;
      run.counters.erase(px);
      const std::string& name = run.run_name.function_name;
      const std::string size = name.substr(name.rfind('/') + 1);
      const double pixels = std::stod(size) * std::stod(size.substr(size.find('x') + 1));
      if (run.aggregate_unit == benchmark::kPercentage) {
        // The coefficient of variation: that of the time, which both share.
        const double cv = run.real_accumulated_time;
        run.counters["ns_per_px"] = benchmark::Counter(cv);
        run.counters["x_memcpy"] = benchmark::Counter(cv);
        run.counters["x_stream_copy"] = benchmark::Counter(cv);
        continue;
      }
      const double ns = run.GetAdjustedRealTime() * 1e9 /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) / pixels;
      run.counters["ns_per_px"] = benchmark::Counter(ns);
      const std::string statistic = run.aggregate_name == "stddev" ? "mean" : run.aggregate_name;
      const std::string key = size + "/" + statistic;
      if (run.aggregate_name != "stddev") {
        if (name.rfind("memcpy/", 0) == 0) memcpy_ns_[key] = ns;
        if (name.rfind("stream_copy/", 0) == 0) stream_copy_ns_[key] = ns;
      }
      const auto base = memcpy_ns_.find(key);
      if (base != memcpy_ns_.end() && base->second > 0) {
        run.counters["x_memcpy"] = benchmark::Counter(ns / base->second);
      }
      const auto stream = stream_copy_ns_.find(key);
      if (stream != stream_copy_ns_.end() && stream->second > 0) {
        run.counters["x_stream_copy"] = benchmark::Counter(ns / stream->second);
      }
    }
    Base::ReportRuns(with_ratio);
  }

 private:
  std::map<std::string, double> memcpy_ns_;
  std::map<std::string, double> stream_copy_ns_;
};

bool has_flag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  }
  return false;
}

// Removes the benchmark's own flag `--name` or `--name=VALUE` from argv
// (Google Benchmark refuses flags it does not know); returns whether it was
// there, and its value.
bool take_flag(int& argc, char** argv, const std::string& name, std::string* value) {
  bool found = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--" + name || arg.rfind("--" + name + "=", 0) == 0) {
      found = true;
      if (value != nullptr && arg.size() > name.size() + 2) *value = arg.substr(name.size() + 3);
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  return found;
}

// The first value of a /proc/cpuinfo field ("model name", "cpu family").
std::string cpuinfo(const std::string& field) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  // Read before Initialize consumes them: which output formats were asked.
  const bool json_display = has_flag(argc, argv, "--benchmark_format=json");
  const bool file_output = has_flag(argc, argv, "--benchmark_out=") &&
                           (!has_flag(argc, argv, "--benchmark_out_format=") ||
                            has_flag(argc, argv, "--benchmark_out_format=json"));
  // The double-precision route is timed as a stand-in for the same results.
  {
    const Size size{640, 480};
    Buffers route(size);
    Buffers reference(size);
    walk(&brenvik::rule_row<DoubleRouteSepiaRule>, true, size, route.src, route.dst);
    walk(brenvik::kSepiaRowKernels.portable, true, size, reference.src, reference.dst);
    if (std::memcmp(route.dst, reference.dst, route.bytes) != 0) {
      std::fprintf(stderr, "the double-precision sepia route differs from the library's rule\n");
      return 1;
    }
  }
  std::string library = BRENVIK_LIBRARY_FILE;
  take_flag(argc, argv, "brenvik_library", &library);
  const bool sweep = take_flag(argc, argv, "brenvik_sweep", nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cpu_model", cpuinfo("model name"));
  benchmark::AddCustomContext("cpu_family", cpuinfo("cpu family"));
  benchmark::AddCustomContext("brenvik_library", library);
  benchmark::AddCustomContext(
      "streaming_threshold_bytes", std::to_string(brenvik::streaming_threshold()));
  const NullPlatformLibrary null_platform(library);
  if (!null_platform.error.empty()) {
    std::fprintf(stderr, "no null_platform/ benchmarks: %s\n", null_platform.error.c_str());
  }
  register_all(null_platform, sweep);
  RatioReporter<benchmark::ConsoleReporter> console;
  RatioReporter<benchmark::JSONReporter> json;
  RatioReporter<benchmark::JSONReporter> json_file;
  benchmark::BenchmarkReporter* display = json_display ? static_cast<benchmark::BenchmarkReporter*>(&json)
                                                       : &console;
  benchmark::RunSpecifiedBenchmarks(display, file_output ? &json_file : nullptr);
  benchmark::Shutdown();
  return 0;
}
