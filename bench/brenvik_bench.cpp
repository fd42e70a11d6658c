// Single-thread timings of libbrenvik on 640x480 and 4000x3000 pictures,
// source and destination distinct:
//   memcpy/<size>                  copying the same bytes: the floor
//   <method>/<size>                the exported method, a whole call through
//                                  the host bitmap service and log
//   kernel/<rule>/<isa>/<size>     one row kernel walked over the picture as
//                                  the sequence walks it (portable = the
//                                  reference)
//   double_route/sepia/<size>      sepia computed literally in double
//                                  precision with the float step, same flags
//   libyuv/<function>/<size>       libyuv's functions for the same work
// Counters: ns_per_px (wall clock), and x_memcpy, the ratio to memcpy of the
// same size in the same run (the same statistic: median to median with
// repetitions). Medians: --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <host_platform/bitmap.h>
#include <host_platform/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conversions/kernels/row_kernels.h"
#include "native_entry/kernel_choice.h"
#include "tests/brenvik_exports.h"

#if defined(BRENVIK_BENCH_LIBYUV)
#include <libyuv.h>
#endif

namespace {

struct Size {
  uint32_t width, height;
  std::string label() const { return std::to_string(width) + "x" + std::to_string(height); }
  size_t pixels() const { return static_cast<size_t>(width) * height; }
};

const Size kSizes[] = {{640, 480}, {4000, 3000}};

void fill_noise(uint8_t* p, size_t bytes) {
  uint32_t state = 12345u;
  for (size_t i = 0; i != bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = static_cast<uint8_t>(state >> 24);
  }
}

// Page-aligned pixel buffers, written once before timing so that no page
// faults are timed.
struct Buffers {
  explicit Buffers(const Size& size) : bytes(4 * size.pixels()) {
    src = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    dst = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    fill_noise(src, bytes);
    std::memset(dst, 0, bytes);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  size_t bytes;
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

void bench_kernel(benchmark::State& state, brenvik::RowKernel kernel, bool position_free,
                  Size size) {
  Buffers b(size);
  for (auto _ : state) {
    walk(kernel, position_free, size, b.src, b.dst);
    benchmark::ClobberMemory();
  }
  set_counters(state, size);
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

void register_all() {
  struct Rule {
    const char* name;
    const brenvik::RowKernels* kernels;
  };
  const Rule rules[] = {{"grises", &brenvik::kGrisesRowKernels},
                        {"sepia", &brenvik::kSepiaRowKernels},
                        {"marco", &brenvik::kMarcoRowKernels}};
#if defined(BRENVIK_KERNELS_X86)
  const char* vector_name = "sse2";
#elif defined(BRENVIK_KERNELS_NEON)
  const char* vector_name = "neon";
#else
  const char* vector_name = "portable_again";
#endif
  for (const Size& size : kSizes) {
    const std::string at = "/" + size.label();
    benchmark::RegisterBenchmark(("memcpy" + at).c_str(), bench_memcpy, size);
    for (const brenvik_test::Method& method : brenvik_test::kMethods) {
      benchmark::RegisterBenchmark((method.name + at).c_str(), bench_method, method, size);
    }
    for (const Rule& rule : rules) {
      const std::string prefix = std::string("kernel/") + rule.name + "/";
      const bool free = rule.kernels->position_free;
      benchmark::RegisterBenchmark((prefix + "portable" + at).c_str(), bench_kernel,
                                   rule.kernels->portable, free, size);
      benchmark::RegisterBenchmark((prefix + vector_name + at).c_str(), bench_kernel,
                                   rule.kernels->vector, free, size);
      if (rule.kernels->avx2 != nullptr && brenvik::cpu_has_avx2()) {
        benchmark::RegisterBenchmark((prefix + "avx2" + at).c_str(), bench_kernel,
                                     rule.kernels->avx2, free, size);
      }
    }
    benchmark::RegisterBenchmark(("double_route/sepia" + at).c_str(), bench_kernel,
                                 &brenvik::rule_row<DoubleRouteSepiaRule>, true, size);
#if defined(BRENVIK_BENCH_LIBYUV)
    benchmark::RegisterBenchmark(("libyuv/ARGBGrayTo" + at).c_str(), bench_libyuv_gray, size);
    benchmark::RegisterBenchmark(("libyuv/ARGBColorMatrix" + at).c_str(),
                                 bench_libyuv_color_matrix, size);
    benchmark::RegisterBenchmark(("libyuv/ARGBCopy+ARGBSepia" + at).c_str(),
                                 bench_libyuv_copy_sepia, size);
#endif
  }
}

// Adds two counters to every run from the wall-clock time per iteration:
// ns_per_px, and x_memcpy, ns_per_px divided by that of memcpy of the same
// size, same statistic (median to median with repetitions; the standard
// deviation of x_memcpy treats memcpy's as exact), from the same run;
// memcpy is registered first for each size.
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
        continue;
      }
      const double ns = run.GetAdjustedRealTime() * 1e9 /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) / pixels;
      run.counters["ns_per_px"] = benchmark::Counter(ns);
      const std::string statistic = run.aggregate_name == "stddev" ? "mean" : run.aggregate_name;
      const std::string key = size + "/" + statistic;
      if (name.rfind("memcpy/", 0) == 0 && run.aggregate_name != "stddev") memcpy_ns_[key] = ns;
      const auto base = memcpy_ns_.find(key);
      if (base != memcpy_ns_.end() && base->second > 0) {
        run.counters["x_memcpy"] = benchmark::Counter(ns / base->second);
      }
    }
    Base::ReportRuns(with_ratio);
  }

 private:
  std::map<std::string, double> memcpy_ns_;
};

bool has_flag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  }
  return false;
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  RatioReporter<benchmark::ConsoleReporter> console;
  RatioReporter<benchmark::JSONReporter> json;
  RatioReporter<benchmark::JSONReporter> json_file;
  benchmark::BenchmarkReporter* display = json_display ? static_cast<benchmark::BenchmarkReporter*>(&json)
                                                       : &console;
  benchmark::RunSpecifiedBenchmarks(display, file_output ? &json_file : nullptr);
  benchmark::Shutdown();
  return 0;
}
