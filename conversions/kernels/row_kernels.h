// The row kernels of each conversion, one per instruction set, and the set
// each conversion hands to the conversion sequence.
//
// Which vector kernels exist follows the compiler's target: SSSE3, AVX2 and
// AVX-512BW, each also with streaming stores, on 32- and 64-bit x86
// (row_ssse3.cpp, row_avx2.cpp, row_avx512.cpp), and for sepia AVX2 shaped
// for the CPUs that split 256-bit operations (row_avx2.cpp); NEON on ARM where
// the target has it (row_neon.cpp, for both armeabi-v7a and arm64-v8a).
// Every kernel has the RowKernel signature and gives exactly the bytes of
// the portable reference; each hands the pixels that do not fill a vector
// step to portable code (AVX-512's masks them).
#ifndef BRENVIK_CONVERSIONS_KERNELS_ROW_KERNELS_H
#define BRENVIK_CONVERSIONS_KERNELS_ROW_KERNELS_H

#include <stdint.h>

#include "conversions/grises.h"
#include "conversions/marco.h"
#include "conversions/sepia.h"
#include "native_entry/conversion.h"

#if defined(__x86_64__) || defined(__i386__)
#define BRENVIK_KERNELS_X86 1
// Hides a vector's value from the compiler, so that it cannot fold the
// operations on either side of it into others it wrongly believes cheaper
// (an empty asm: no instruction, the value stays in its register).
#define BRENVIK_OPAQUE(v) __asm__("" : "+x"(v))
#elif defined(__ARM_NEON) || defined(__ARM_NEON__)
#define BRENVIK_KERNELS_NEON 1
#endif

namespace brenvik {

#define BRENVIK_DECLARE_ROW_KERNELS(isa)                                                     \
  void grises_row_##isa(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,        \
                        uint32_t height);                                                    \
  void sepia_row_##isa(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,         \
                       uint32_t height);                                                     \
  void marco_row_##isa(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,         \
                       uint32_t height);

#if defined(BRENVIK_KERNELS_X86)
BRENVIK_DECLARE_ROW_KERNELS(ssse3)
BRENVIK_DECLARE_ROW_KERNELS(ssse3_stream)
BRENVIK_DECLARE_ROW_KERNELS(avx2)
BRENVIK_DECLARE_ROW_KERNELS(avx2_stream)
BRENVIK_DECLARE_ROW_KERNELS(avx512)
BRENVIK_DECLARE_ROW_KERNELS(avx512_stream)
void sepia_row_avx2_split(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                          uint32_t height);
void sepia_row_avx2_split_stream(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t y,
                                 uint32_t height);
// The kernels only some rules have (see RowKernels), null for the others.
#define BRENVIK_ROW_KERNELS(name, rule, position_free, split, split_stream)                \
  RowKernels {                                                                             \
    &rule_row<rule>, &name##_row_ssse3, &name##_row_ssse3_stream, &name##_row_avx2,        \
        &name##_row_avx2_stream, position_free, &name##_row_avx512,                        \
        &name##_row_avx512_stream, split, split_stream                                     \
  }
#elif defined(BRENVIK_KERNELS_NEON)
BRENVIK_DECLARE_ROW_KERNELS(neon)
#define BRENVIK_ROW_KERNELS(name, rule, position_free, ...) \
  RowKernels { &rule_row<rule>, &name##_row_neon, nullptr, nullptr, nullptr, position_free }
#else
#define BRENVIK_ROW_KERNELS(name, rule, position_free, ...) \
  RowKernels { &rule_row<rule>, &rule_row<rule>, nullptr, nullptr, nullptr, position_free }
#endif

#undef BRENVIK_DECLARE_ROW_KERNELS

constexpr RowKernels kGrisesRowKernels =
    BRENVIK_ROW_KERNELS(grises, GrisesRule, true, nullptr, nullptr);
constexpr RowKernels kSepiaRowKernels =
    BRENVIK_ROW_KERNELS(sepia, SepiaRule, true, &sepia_row_avx2_split,
                        &sepia_row_avx2_split_stream);
// The frame depends on the position: rows are never joined.
constexpr RowKernels kMarcoRowKernels =
    BRENVIK_ROW_KERNELS(marco, MarcoRule, false, nullptr, nullptr);

#undef BRENVIK_ROW_KERNELS

}  // namespace brenvik

#endif
