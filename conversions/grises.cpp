#include "conversions/grises.h"

#include "native_entry/jni_exports.h"

namespace brenvik {
namespace {
constexpr Conversion kConvertirGrises{"convertirGrises", &rule_row<GrisesRule>};
}  // namespace
}  // namespace brenvik

BRENVIK_JNI_METHOD(convertirGrises, brenvik::kConvertirGrises);
