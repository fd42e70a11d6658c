#include "conversions/marco.h"

#include "native_entry/jni_exports.h"

namespace brenvik {
namespace {
constexpr Conversion kConvertirMarco{"convertirMarco", &rule_row<MarcoRule>};
}  // namespace
}  // namespace brenvik

BRENVIK_JNI_METHOD(convertirMarco, brenvik::kConvertirMarco);
