#include "native_entry/kernel_choice.h"

namespace brenvik {

#if defined(__x86_64__)
namespace {

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult r;
  __asm__("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

}  // namespace

bool cpu_has_avx2() {
  // Leaf 1: AVX (ECX bit 28) and OSXSAVE (ECX bit 27), without which xgetbv
  // faults. A CPU with AVX has XSAVE, whose leaf is 0xD, so leaf 7 exists.
  const CpuidResult leaf1 = cpuid(1, 0);
  const uint32_t avx_osxsave = (1u << 27) | (1u << 28);
  if ((leaf1.ecx & avx_osxsave) != avx_osxsave) return false;
  // XCR0: the operating system saves the XMM (bit 1) and YMM (bit 2) state.
  uint32_t xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  return (cpuid(7, 0).ebx & (1u << 5)) != 0;  // leaf 7: AVX2 is EBX bit 5
}
#else
bool cpu_has_avx2() { return false; }
#endif

RowKernel choose_row_kernel(const RowKernels& kernels) {
  if (kernels.avx2 != nullptr && cpu_has_avx2()) return kernels.avx2;
  return kernels.vector;
}

}  // namespace brenvik
