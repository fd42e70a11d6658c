#include "conversions/sepia.h"

#include "native_entry/jni_exports.h"

namespace brenvik {
namespace {
constexpr Conversion kConvertirSepia{"convertirSepia", &rule_row<SepiaRule>};
}  // namespace
}  // namespace brenvik

BRENVIK_JNI_METHOD(convertirSepia, brenvik::kConvertirSepia);
