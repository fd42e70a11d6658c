# jni.h as Android ships it (Debian's android-libnativehelper-dev), for the
# host build and the tests' programs (Android builds have it in their
# sysroot). It includes only <stdarg.h> and <stdint.h>. The headers describe
# no CPU: the same folder serves every target.
find_path(BRENVIK_NATIVEHELPER_INCLUDE_DIR nativehelper/jni.h
  PATH_SUFFIXES android
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRENVIK_NATIVEHELPER_INCLUDE_DIR)
  message(FATAL_ERROR "Android's jni.h (nativehelper/jni.h) not found: "
                      "apt-get install android-libnativehelper-dev")
endif()

add_library(brenvik_jni_headers INTERFACE)
target_include_directories(brenvik_jni_headers SYSTEM INTERFACE
  "${BRENVIK_NATIVEHELPER_INCLUDE_DIR}/nativehelper")
