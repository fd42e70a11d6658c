/*
 * Joins the sepia row kernels to the exported native method that runs them.
 */
#include "conversions/kernels/row_kernels.h"

#include "native_entry/jni_exports.h"

namespace brenvik {
namespace {
constexpr Conversion kConvertirSepia{"convertirSepia", kSepiaRowKernels};
}  // namespace
}  // namespace brenvik

BRENVIK_JNI_METHOD(convertirSepia, brenvik::kConvertirSepia);
