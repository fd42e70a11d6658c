// The conversion sequence that every native method runs.
#ifndef BRENVIK_NATIVE_ENTRY_CONVERSION_SEQUENCE_H
#define BRENVIK_NATIVE_ENTRY_CONVERSION_SEQUENCE_H

#include <jni.h>

#include "native_entry/conversion.h"

namespace brenvik {

// Logs the entry message, fetches, logs and checks both bitmap descriptions,
// locks both bitmaps, converts every row of the source into the destination
// and unlocks what it locked. Failures are logged and leave the destination
// untouched; nothing is reported to Java.
void run_conversion(JNIEnv* env, jobject source, jobject destination,
                    const Conversion& conversion);

}  // namespace brenvik

#endif
