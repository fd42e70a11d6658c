# The Android-ABI libbrenvik.so for the test programs of a cross/test-<abi>.cmake
# build: sub-builds of this same source tree with an Android toolchain,
# imported, so that the test programs link to and load the very binaries an
# app ships. One CMake build has one C++ compiler; the Android library needs
# another.
#
# The library the whole suite runs on (target brenvik) is built the way an
# app's Gradle build makes it (cmake/gradle.cmake): the NDK's toolchain
# (BRENVIK_ANDROID_NDK, the stand-in of cross/ndk/ unless a real NDK is
# named), this build's type, and no ANDROID_STL argument, so the NDK's
# default, c++_static. The other builds (the global property
# BRENVIK_ANDROID_VARIANTS) each get the ELF checks and one run of the unit
# suite, or, where they must give the same bytes as another, a byte
# comparison instead (tests/CMakeLists.txt):
#
#   brenvik_debug        the same through the NDK in a Debug build
#   brenvik_stl_none, brenvik_debug_stl_none
#                        with ANDROID_STL=none, which must change no byte
#   brenvik_cross        cross/android-<abi>.cmake given the NDK's compile
#                        and link flags in CMAKE_<LANG>_FLAGS and
#                        CMAKE_SHARED_LINKER_FLAGS, and its libraries

include(ExternalProject)
include("${CMAKE_CURRENT_LIST_DIR}/gradle.cmake")

set(BRENVIK_ANDROID_NDK "${PROJECT_SOURCE_DIR}/cross/ndk" CACHE PATH
    "NDK whose toolchain builds the library under test, as Gradle does (default: the stand-in)")
set(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN "${BRENVIK_ANDROID_LIBRARY_TOOLCHAIN}" CACHE FILEPATH
    "cross/android-<abi>.cmake, for the library built without the NDK's toolchain")

# Variants: name, then ROUTE (ndk or cross), BUILD_TYPE, [ARGUMENTS for the
# NDK route], [SAME_BYTES_AS another variant].
set_property(GLOBAL PROPERTY BRENVIK_ANDROID_VARIANTS "")

function(brenvik_android_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROUTE;BUILD_TYPE;SAME_BYTES_AS" "ARGUMENTS")
  set(binary_dir "${CMAKE_BINARY_DIR}/android-${name}")
  if(arg_ROUTE STREQUAL ndk)
    set(output_dir "${binary_dir}/obj/${BRENVIK_ANDROID_ABI}")
    brenvik_gradle_cmake_arguments(arguments "${BRENVIK_ANDROID_NDK}" "${BRENVIK_ANDROID_ABI}"
      "${arg_BUILD_TYPE}" "${output_dir}" ${arg_ARGUMENTS})
  else()
    # The NDK's flags, as its toolchain computes them for this ABI and build type.
    set(ANDROID_ABI "${BRENVIK_ANDROID_ABI}")
    set(ANDROID_PLATFORM_LEVEL 21)
    set(ANDROID_STL c++_static)
    set(ANDROID_ARM_MODE thumb)
    include("${PROJECT_SOURCE_DIR}/cross/ndk/build/cmake/flags.cmake")
    string(TOUPPER "${arg_BUILD_TYPE}" type)
    set(compile ${ANDROID_COMPILER_FLAGS} ${ANDROID_COMPILER_FLAGS_${type}})
    set(link ${ANDROID_LINKER_FLAGS})
    if(NOT type STREQUAL DEBUG)
      list(APPEND link ${ANDROID_LINKER_FLAGS_OPTIMISED})
    endif()
    list(JOIN compile " " compile)
    list(JOIN link " " link)
    set(output_dir "${binary_dir}/lib")
    set(arguments
      "-DCMAKE_TOOLCHAIN_FILE=${BRENVIK_ANDROID_LIBRARY_TOOLCHAIN}"
      "-DCMAKE_BUILD_TYPE=${arg_BUILD_TYPE}"
      "-DCMAKE_C_FLAGS=${compile}"
      "-DCMAKE_CXX_FLAGS=${compile}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${link}"
      "-DCMAKE_CXX_STANDARD_LIBRARIES=${ANDROID_STANDARD_LIBRARIES}")
  endif()
  set(library "${output_dir}/libbrenvik.so")

  ExternalProject_Add(${name}_android
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${binary_dir}"
    CMAKE_ARGS ${arguments}
    BUILD_COMMAND "${CMAKE_COMMAND}" --build "${binary_dir}" --target brenvik
    # The sub-build decides itself whether a source changed.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${library}"
    INSTALL_COMMAND "")
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${library}")
  add_dependencies(${name} ${name}_android)
  if(NOT name STREQUAL brenvik)
    set_property(GLOBAL APPEND PROPERTY BRENVIK_ANDROID_VARIANTS ${name})
    set_property(TARGET ${name} PROPERTY BRENVIK_SAME_BYTES_AS "${arg_SAME_BYTES_AS}")
  endif()
endfunction()

brenvik_android_library(brenvik ROUTE ndk BUILD_TYPE "${CMAKE_BUILD_TYPE}")
brenvik_android_library(brenvik_stl_none ROUTE ndk BUILD_TYPE "${CMAKE_BUILD_TYPE}"
  ARGUMENTS -DANDROID_STL=none SAME_BYTES_AS brenvik)
if(NOT CMAKE_BUILD_TYPE STREQUAL Debug)
  brenvik_android_library(brenvik_debug ROUTE ndk BUILD_TYPE Debug)
  brenvik_android_library(brenvik_debug_stl_none ROUTE ndk BUILD_TYPE Debug
    ARGUMENTS -DANDROID_STL=none SAME_BYTES_AS brenvik_debug)
endif()
if(BRENVIK_ANDROID_LIBRARY_TOOLCHAIN)
  brenvik_android_library(brenvik_cross ROUTE cross BUILD_TYPE "${CMAKE_BUILD_TYPE}")
endif()

# Android libraries name libc.so in NEEDED, as the NDK's do. The test
# programs' C library is glibc, whose libc.so (like libm.so and libdl.so) is a
# script for the linker that the loader cannot map: a folder of links to the
# real ones, last on the test program's search path (DT_RPATH, which also
# serves the libraries it loads), lets the unmodified library load.
set(BRENVIK_ANDROID_LOADER_LINKS "${CMAKE_BINARY_DIR}/android-loader-links")
separate_arguments(_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
file(MAKE_DIRECTORY "${BRENVIK_ANDROID_LOADER_LINKS}")
foreach(lib libc.so=libc.so.6 libm.so=libm.so.6 libdl.so=libdl.so.2)
  string(REPLACE "=" ";" lib "${lib}")
  list(GET lib 0 name)
  list(GET lib 1 soname)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" ${_flags} -print-file-name=${soname}
    OUTPUT_VARIABLE _file OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_file}" OR NOT EXISTS "${_file}")
    message(FATAL_ERROR "the test programs' ${soname} not found")
  endif()
  file(REAL_PATH "${_file}" _file)
  file(CREATE_LINK "${_file}" "${BRENVIK_ANDROID_LOADER_LINKS}/${name}" SYMBOLIC)
endforeach()

function(brenvik_android_loader_path program)
  # After the run path CMake gives the program for its own libraries.
  target_link_options(${program} PRIVATE -Wl,--disable-new-dtags)
  target_link_libraries(${program} PRIVATE "-Wl,-rpath,${BRENVIK_ANDROID_LOADER_LINKS}")
endfunction()
