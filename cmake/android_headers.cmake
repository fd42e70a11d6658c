# The platform's own <android/bitmap.h> and <android/log.h> as AOSP ships
# them (Debian's android-platform-frameworks-native-headers and
# android-liblog-dev), with Android's jni.h, for the host build: the library
# and its stand-ins for the platform. Android builds find them in their
# sysroot: the NDK's, or the one cross/android-sysroot.cmake makes of the
# same Debian headers.
include("${CMAKE_CURRENT_LIST_DIR}/jni_headers.cmake")

find_path(BRENVIK_ANDROID_BITMAP_INCLUDE_DIR android/bitmap.h
  PATH_SUFFIXES android
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRENVIK_ANDROID_BITMAP_INCLUDE_DIR)
  message(FATAL_ERROR "<android/bitmap.h> not found: "
                      "apt-get install android-platform-frameworks-native-headers")
endif()
find_path(BRENVIK_ANDROID_LOG_INCLUDE_DIR android/log.h
  PATH_SUFFIXES android
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRENVIK_ANDROID_LOG_INCLUDE_DIR)
  message(FATAL_ERROR "<android/log.h> not found: apt-get install android-liblog-dev")
endif()

add_library(brenvik_android_headers INTERFACE)
target_include_directories(brenvik_android_headers SYSTEM INTERFACE
  "${BRENVIK_ANDROID_BITMAP_INCLUDE_DIR}" "${BRENVIK_ANDROID_LOG_INCLUDE_DIR}")
target_link_libraries(brenvik_android_headers INTERFACE brenvik_jni_headers)
