# libbrenvik.so built with an Android toolchain file (BRENVIK_ANDROID_LIBRARY_TOOLCHAIN)
# as a sub-build of this same source tree, and imported as the target
# `brenvik`, so that this build's test programs link to and load the very
# binary an app would ship. One CMake build has one C++ compiler; the Android
# library needs another.
include(ExternalProject)

set(BRENVIK_ANDROID_BINARY_DIR "${CMAKE_BINARY_DIR}/android")
set(BRENVIK_ANDROID_LIBRARY "${BRENVIK_ANDROID_BINARY_DIR}/lib/libbrenvik.so")

ExternalProject_Add(brenvik_android
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${BRENVIK_ANDROID_BINARY_DIR}"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${BRENVIK_ANDROID_LIBRARY_TOOLCHAIN}"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    -DBRENVIK_BUILD_TESTS=OFF
    -DBRENVIK_BUILD_TOOL=OFF
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${BRENVIK_ANDROID_BINARY_DIR}" --target brenvik
  # The sub-build decides itself whether a source changed.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${BRENVIK_ANDROID_LIBRARY}"
  INSTALL_COMMAND "")

add_library(brenvik SHARED IMPORTED GLOBAL)
set_target_properties(brenvik PROPERTIES IMPORTED_LOCATION "${BRENVIK_ANDROID_LIBRARY}")
add_dependencies(brenvik brenvik_android)
