// The six functions libbrenvik.so exports, as the Java runtime and any C++
// caller (the tests, the command-line tool) see them. The definitions in
// conversions/ include this header, so a signature that drifts from it does
// not compile.
#ifndef BRENVIK_NATIVE_ENTRY_EXPORTS_H
#define BRENVIK_NATIVE_ENTRY_EXPORTS_H

#include <jni.h>

extern "C" {
#define BRENVIK_DECLARE(name) \
  JNIEXPORT void JNICALL name(JNIEnv* env, jobject receiver, jobject source, jobject destination);
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises)
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia)
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco)
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuzir_1ovuve_convertirGrises)
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuzir_1ovuve_convertirSepia)
BRENVIK_DECLARE(Java_com_korvath_brenvik_Vuzir_1ovuve_convertirMarco)
#undef BRENVIK_DECLARE
}

#endif
