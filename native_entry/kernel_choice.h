// Which kernel of a set the running CPU takes, and whether it stores with
// streaming stores.
//
// What the CPU offers (SSSE3, AVX2, AVX-512BW, whether it splits 256-bit
// operations, the size of its last-level cache) is asked once per process,
// on the first call, and kept in one word read and written with relaxed
// atomics: in a virtual machine every cpuid traps to the hypervisor, which
// made a small picture's call cost microseconds.
// Threads racing for the first call each ask and store the same answer.
// This changes no result: every kernel of a set gives the same bytes.
#ifndef BRENVIK_NATIVE_ENTRY_KERNEL_CHOICE_H
#define BRENVIK_NATIVE_ENTRY_KERNEL_CHOICE_H

#include <stdint.h>

#include "native_entry/conversion.h"

namespace brenvik {

// True when the CPU has SSSE3 (always on Android x86 and x86_64).
bool cpu_has_ssse3();
// True when the CPU has AVX2 and the operating system saves its registers.
bool cpu_has_avx2();
// True when the CPU has AVX2, AVX-512F and AVX-512BW, and the operating
// system saves the 512-bit and mask registers.
bool cpu_has_avx512bw();
// True when the CPU has AVX2 and splits each 256-bit operation into two
// 128-bit ones (cpu_splits_256bit_operations).
bool cpu_splits_256bit();
// Whether a CPU of this vendor (cpuid leaf 0's twelve bytes, not
// terminated) and signature (leaf 1's EAX) splits 256-bit operations: AMD
// Zen 1 and Zen+ (family 0x17, models below 0x30) and Hygon's Zen 1 based
// family 0x18. Their kernels are shaped for it where a rule gains by it.
bool cpu_splits_256bit_operations(const char vendor[12], uint32_t leaf1_eax);

// The bytes of source and destination together from which a call stores
// with streaming stores: above it the two pictures cannot stay in the
// last-level cache, so ordinary stores would only add a read of every
// destination line. Half the last-level cache as cpuid reports it (leaf 4,
// or 0x8000001D on AMD), or kDefaultStreamingThreshold when cpuid does not
// say: on a 32 MiB L3 (AMD Zen 3) streaming stores won from 16 to 20 MB on,
// and lost below.
uint64_t streaming_threshold();
constexpr uint64_t kDefaultStreamingThreshold = uint64_t{8} << 20;

// The AVX-512 kernel where there is one and the CPU has AVX-512BW, else the
// split-shaped AVX2 kernel where there is one and the CPU splits 256-bit
// operations, else the AVX2 kernel where the CPU has AVX2, else the vector
// kernel of the build (SSSE3 where the CPU has it, NEON), else the portable
// one; all with ordinary stores.
RowKernel choose_row_kernel(const RowKernels& kernels);

struct RowChoice {
  RowKernel row;
  bool streaming;  // the call must end with finish_streaming_stores()
};
// The same choice for a call that touches `footprint` bytes of source and
// destination: its streaming-store variant when footprint reaches
// streaming_threshold() and the kernel has one.
RowChoice choose_row_kernel(const RowKernels& kernels, uint64_t footprint);

// The name of the kernel set a conversion with every set takes on this CPU
// ("avx2", "ssse3", "neon", "portable"), for brenvik --version.
const char* chosen_kernel_set_name();

// Orders the streaming stores made so far before any later store (sfence),
// so that the pixels are complete for whoever the caller hands them to.
void finish_streaming_stores();

#if defined(BRENVIK_KERNEL_TEST_HOOKS)
// Tests only (never in libbrenvik.so): forgets what was asked, so that the
// next call asks again, as the first call of a process does.
void forget_cpu_facts_for_tests();
#endif

}  // namespace brenvik

#endif
