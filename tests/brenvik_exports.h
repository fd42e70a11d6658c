// The library's exports, as the Java runtime sees them.
#ifndef BRENVIK_TESTS_BRENVIK_EXPORTS_H
#define BRENVIK_TESTS_BRENVIK_EXPORTS_H

#include "native_entry/exports.h"

namespace brenvik_test {

using NativeMethod = void (*)(JNIEnv*, jobject, jobject, jobject);

struct Method {
  const char* name;  // also the entry message
  NativeMethod native;
};

inline const Method kMethods[] = {
    {"convertirGrises", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises},
    {"convertirSepia", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia},
    {"convertirMarco", &Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco},
};

// Runs a method as the Java runtime would, on host bitmaps (null JNIEnv).
inline void call(const Method& method, jobject source, jobject destination) {
  method.native(nullptr, nullptr, source, destination);
}

}  // namespace brenvik_test

#endif
