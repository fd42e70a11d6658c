// Export naming of the native methods of com.korvath.brenvik.Vuduv_oduze.
//
// The Java runtime binds a native method to "Java_" + class name + "_" +
// method name, with "." written as "_" and "_" as "_1": the class's methods
// bind to Java_com_korvath_brenvik_Vuduv_1oduze_<method>. Each method is
// also exported as Java_com_korvath_brenvik_Vuzir_1ovuve_<method>, the name
// the library has always published, as an alias of the same function.
#ifndef BRENVIK_NATIVE_ENTRY_JNI_EXPORTS_H
#define BRENVIK_NATIVE_ENTRY_JNI_EXPORTS_H

#include <jni.h>

#include "native_entry/conversion_sequence.h"
#include "native_entry/exports.h"

#define BRENVIK_JNI_METHOD(method, conversion)                                               \
  extern "C" JNIEXPORT void JNICALL Java_com_korvath_brenvik_Vuduv_1oduze_##method(         \
      JNIEnv* env, jobject /*receiver*/, jobject source, jobject destination) {              \
    ::brenvik::run_conversion(env, source, destination, conversion);                         \
  }                                                                                          \
  extern "C" JNIEXPORT void JNICALL Java_com_korvath_brenvik_Vuzir_1ovuve_##method(         \
      JNIEnv*, jobject, jobject, jobject)                                                    \
      __attribute__((alias("Java_com_korvath_brenvik_Vuduv_1oduze_" #method)))

#endif
