#include "native_entry/kernel_choice.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <xmmintrin.h>
#define BRENVIK_CPUID 1
#endif

namespace brenvik {
namespace {

// What was asked of the CPU, in one word so that a relaxed load sees all of
// it or nothing: kKnown once asked, the feature bits, and the streaming
// threshold in 64 KiB units from bit 8. Zero-initialised data, not a local
// static: no guard, no C++ runtime.
constexpr uint32_t kKnown = 1u << 0;
constexpr uint32_t kSsse3 = 1u << 1;
constexpr uint32_t kAvx2 = 1u << 2;
constexpr uint32_t kAvx512 = 1u << 3;
constexpr uint32_t kSplit256 = 1u << 4;
constexpr uint32_t kThresholdShift = 8;
constexpr uint32_t kThresholdUnitShift = 16;  // 64 KiB
uint32_t g_cpu_facts = 0;

#if defined(BRENVIK_CPUID)
struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

// <cpuid.h> keeps ebx intact where 32-bit PIC code holds the GOT in it.
CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

bool has_avx2(const CpuidResult& leaf1, uint32_t max_leaf) {
  // Leaf 1: AVX (ECX bit 28) and OSXSAVE (ECX bit 27), without which xgetbv
  // faults.
  const uint32_t avx_osxsave = (1u << 27) | (1u << 28);
  if ((leaf1.ecx & avx_osxsave) != avx_osxsave || max_leaf < 7) return false;
  // XCR0: the operating system saves the XMM (bit 1) and YMM (bit 2) state.
  uint32_t xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  return (cpuid(7, 0).ebx & (1u << 5)) != 0;  // leaf 7: AVX2 is EBX bit 5
}

// Asked only where has_avx2 holds (so xgetbv may run).
bool has_avx512bw() {
  // XCR0: the operating system also saves the mask registers (bit 5) and all
  // 32 vector registers at full width (bits 6 and 7).
  uint32_t xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0xE6u) != 0xE6u) return false;
  // Leaf 7 EBX: AVX512F is bit 16, AVX512BW bit 30.
  const uint32_t f_bw = (1u << 16) | (1u << 30);
  return (cpuid(7, 0).ebx & f_bw) == f_bw;
}

// The largest data or unified cache that a deterministic cache-parameters
// leaf lists (leaf 4 on Intel, 0x8000001D on AMD), in bytes; 0 if none.
uint64_t largest_listed_cache(uint32_t leaf) {
  uint64_t largest = 0;
  for (uint32_t index = 0; index != 16; ++index) {
    const CpuidResult r = cpuid(leaf, index);
    const uint32_t type = r.eax & 31u;  // 0: no more caches, 2: instructions
    if (type == 0) break;
    if (type == 2) continue;
    const uint64_t ways = (r.ebx >> 22) + 1;
    const uint64_t partitions = ((r.ebx >> 12) & 0x3FFu) + 1;
    const uint64_t line = (r.ebx & 0xFFFu) + 1;
    const uint64_t sets = static_cast<uint64_t>(r.ecx) + 1;
    const uint64_t bytes = ways * partitions * line * sets;
    if (bytes > largest) largest = bytes;
  }
  return largest;
}

uint64_t last_level_cache_bytes(uint32_t max_leaf) {
  if (max_leaf >= 4) {
    const uint64_t listed = largest_listed_cache(4);
    if (listed != 0) return listed;
  }
  const uint32_t max_extended = cpuid(0x80000000u, 0).eax;
  // AMD's list needs the topology extensions (leaf 0x80000001, ECX bit 22).
  if (max_extended >= 0x8000001Du && (cpuid(0x80000001u, 0).ecx & (1u << 22)) != 0) {
    const uint64_t listed = largest_listed_cache(0x8000001Du);
    if (listed != 0) return listed;
  }
  if (max_extended >= 0x80000006u) {
    const CpuidResult r = cpuid(0x80000006u, 0);
    const uint64_t l3 = static_cast<uint64_t>(r.edx >> 18) << 19;  // 512 KiB units
    if (l3 != 0) return l3;
    return static_cast<uint64_t>(r.ecx >> 16) << 10;  // L2, KiB
  }
  return 0;
}

uint32_t ask_cpu() {
  const CpuidResult leaf0 = cpuid(0, 0);
  const uint32_t max_leaf = leaf0.eax;
  const CpuidResult leaf1 = cpuid(1, 0);
  uint32_t facts = kKnown;
#if defined(__SSSE3__)
  facts |= kSsse3;  // the ABI's baseline
#else
  if ((leaf1.ecx & (1u << 9)) != 0) facts |= kSsse3;
#endif
  if (has_avx2(leaf1, max_leaf)) {
    facts |= kAvx2;
    if (has_avx512bw()) facts |= kAvx512;
    // The vendor's twelve bytes come in EBX, EDX, ECX.
    const uint32_t vendor[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
    char name[12];
    for (int i = 0; i != 12; ++i) name[i] = static_cast<char>(vendor[i / 4] >> (8 * (i % 4)));
    if (cpu_splits_256bit_operations(name, leaf1.eax)) facts |= kSplit256;
  }
  const uint64_t cache = last_level_cache_bytes(max_leaf);
  uint64_t threshold = cache != 0 ? cache / 2 : kDefaultStreamingThreshold;
  uint64_t units = threshold >> kThresholdUnitShift;
  const uint64_t max_units = (uint64_t{1} << (32 - kThresholdShift)) - 1;
  if (units > max_units) units = max_units;
  if (units == 0) units = 1;
  return facts | static_cast<uint32_t>(units) << kThresholdShift;
}
#else
uint32_t ask_cpu() {
  return kKnown | static_cast<uint32_t>(kDefaultStreamingThreshold >> kThresholdUnitShift)
                      << kThresholdShift;
}
#endif

uint32_t cpu_facts() {
  uint32_t facts = __atomic_load_n(&g_cpu_facts, __ATOMIC_RELAXED);
  if (facts == 0) {
    // Racing first calls each ask and store the same word.
    facts = ask_cpu();
    __atomic_store_n(&g_cpu_facts, facts, __ATOMIC_RELAXED);
  }
  return facts;
}

}  // namespace

bool cpu_has_ssse3() { return (cpu_facts() & kSsse3) != 0; }
bool cpu_has_avx2() { return (cpu_facts() & kAvx2) != 0; }
bool cpu_has_avx512bw() { return (cpu_facts() & kAvx512) != 0; }
bool cpu_splits_256bit() { return (cpu_facts() & kSplit256) != 0; }

bool cpu_splits_256bit_operations(const char vendor[12], uint32_t leaf1_eax) {
  const auto is = [vendor](const char* name) {
    for (int i = 0; i != 12; ++i) {
      if (vendor[i] != name[i]) return false;
    }
    return true;
  };
  // Family and model as the vendors define them: the extended fields count
  // only where the base family is 15.
  const uint32_t base_family = (leaf1_eax >> 8) & 0xFu;
  const bool extended = base_family == 0xFu;
  const uint32_t family = base_family + (extended ? (leaf1_eax >> 20) & 0xFFu : 0);
  const uint32_t model = ((leaf1_eax >> 4) & 0xFu) | (extended ? (leaf1_eax >> 12) & 0xF0u : 0);
  // AMD family 0x17 below model 0x30 is Zen 1 and Zen+ (from 0x30 on, Zen 2
  // with full-width units); Hygon's family 0x18 is built on Zen 1.
  if (is("AuthenticAMD")) return family == 0x17 && model < 0x30;
  if (is("HygonGenuine")) return family == 0x18;
  return false;
}

uint64_t streaming_threshold() {
  return static_cast<uint64_t>(cpu_facts() >> kThresholdShift) << kThresholdUnitShift;
}

namespace {

// A set of kernels: its name, and where a conversion keeps its kernels of
// the set (no streaming variant: null).
struct KernelSet {
  const char* name;
  RowKernel RowKernels::*ordinary;
  RowKernel RowKernels::*streaming;
};

constexpr KernelSet kAvx512Set = {"avx512", &RowKernels::avx512, &RowKernels::avx512_stream};
constexpr KernelSet kAvx2SplitSet = {"avx2 (128-bit halves)", &RowKernels::avx2_split,
                                     &RowKernels::avx2_split_stream};
constexpr KernelSet kAvx2Set = {"avx2", &RowKernels::avx2, &RowKernels::avx2_stream};
#if defined(BRENVIK_CPUID)
constexpr KernelSet kPortableSet = {"portable", &RowKernels::portable, nullptr};
constexpr KernelSet kVectorSet = {"ssse3", &RowKernels::vector, &RowKernels::vector_stream};
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
constexpr KernelSet kVectorSet = {"neon", &RowKernels::vector, &RowKernels::vector_stream};
#else
constexpr KernelSet kVectorSet = {"portable", &RowKernels::vector, &RowKernels::vector_stream};
#endif

// The one place the choice is made: the set a conversion with `kernels`
// takes on a CPU with `facts`.
const KernelSet& choose_set(uint32_t facts, const RowKernels& kernels) {
  if (kernels.avx512 != nullptr && (facts & kAvx512) != 0) return kAvx512Set;
  if (kernels.avx2_split != nullptr && (facts & (kAvx2 | kSplit256)) == (kAvx2 | kSplit256)) {
    return kAvx2SplitSet;
  }
  if (kernels.avx2 != nullptr && (facts & kAvx2) != 0) return kAvx2Set;
#if defined(BRENVIK_CPUID)
  // An x86-64 CPU older than SSSE3: the reference itself.
  if ((facts & kSsse3) == 0) return kPortableSet;
#endif
  return kVectorSet;
}

}  // namespace

RowChoice choose_row_kernel(const RowKernels& kernels, uint64_t footprint) {
  const uint32_t facts = cpu_facts();
  const bool stream =
      footprint >= (static_cast<uint64_t>(facts >> kThresholdShift) << kThresholdUnitShift);
  const KernelSet& set = choose_set(facts, kernels);
  const RowKernel streaming = set.streaming != nullptr ? kernels.*set.streaming : nullptr;
  if (stream && streaming != nullptr) return RowChoice{streaming, true};
  return RowChoice{kernels.*set.ordinary, false};
}

const char* chosen_kernel_set_name() {
  // A conversion that has every set: any kernel stands for one here.
  const RowKernel any = [](const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t) {};
  RowKernels every{};
  every.portable = every.vector = every.vector_stream = any;
  every.avx2 = every.avx2_stream = every.avx2_split = every.avx2_split_stream = any;
  every.avx512 = every.avx512_stream = any;
  return choose_set(cpu_facts(), every).name;
}

RowKernel choose_row_kernel(const RowKernels& kernels) {
  return choose_row_kernel(kernels, 0).row;
}

#if defined(BRENVIK_CPUID)
// sfence is SSE; a 32-bit build need not assume SSE, and only CPUs with
// SSSE3 take streaming kernels.
__attribute__((target("sse"))) void finish_streaming_stores() {
  if ((cpu_facts() & kSsse3) != 0) _mm_sfence();
}
#else
void finish_streaming_stores() {}
#endif

#if defined(BRENVIK_KERNEL_TEST_HOOKS)
void forget_cpu_facts_for_tests() { __atomic_store_n(&g_cpu_facts, 0u, __ATOMIC_RELAXED); }
#endif

}  // namespace brenvik
