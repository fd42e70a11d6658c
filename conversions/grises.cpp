/*
 * Ties the gray row kernels to their exported JNI method through one constant descriptor.
 */
#include "conversions/kernels/row_kernels.h"

#include "native_entry/jni_exports.h"

namespace brenvik {
namespace {
constexpr Conversion kConvertirGrises{"convertirGrises", kGrisesRowKernels};
}  // namespace
}  // namespace brenvik

BRENVIK_JNI_METHOD(convertirGrises, brenvik::kConvertirGrises);
