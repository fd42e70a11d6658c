// Which kernel of a set the running CPU takes.
#ifndef BRENVIK_NATIVE_ENTRY_KERNEL_CHOICE_H
#define BRENVIK_NATIVE_ENTRY_KERNEL_CHOICE_H

#include "native_entry/conversion.h"

namespace brenvik {

// True when the CPU has AVX2 and the operating system saves its registers.
// Asked afresh on every call: the library keeps no state between calls.
bool cpu_has_avx2();

// The AVX2 kernel where there is one and the CPU has AVX2, else the vector
// kernel of the build (SSE2, NEON or the portable one).
RowKernel choose_row_kernel(const RowKernels& kernels);

}  // namespace brenvik

#endif
