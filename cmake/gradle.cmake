# libbrenvik.so built as an app's Gradle build makes it: the Android Gradle
# plugin's externalNativeBuild configures this tree for one ABI and build
# type with the variables below, then builds the targets the app names
# (targets "brenvik").
#
# Included, brenvik_gradle_cmake_arguments() gives those variables (the test
# builds use it, cmake/android_library.cmake). Run as a script, it builds the
# library so, for scripts/jnilibs.sh:
#
#   cmake -DANDROID_ABI=x86_64 -DCMAKE_BUILD_TYPE=Release -DBINARY_DIR=DIR \
#     -DOUTPUT_DIR=DIR [-DANDROID_NDK=cross/ndk] [-DARGUMENTS=-DANDROID_STL=none] \
#     -P cmake/gradle.cmake
#
# ANDROID_NDK defaults to the stand-in NDK of cross/ndk/; ARGUMENTS are those
# of the app's externalNativeBuild { cmake { arguments ... } }.

# The variables for ABI and BUILD_TYPE with the NDK at NDK, the library
# written into OUTPUT_DIR, then the app's own ARGN, as a list in OUT.
function(brenvik_gradle_cmake_arguments out ndk abi build_type output_dir)
  set(${out}
    -DCMAKE_SYSTEM_NAME=Android
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCMAKE_SYSTEM_VERSION=21
    -DANDROID_PLATFORM=android-21
    "-DANDROID_ABI=${abi}"
    "-DCMAKE_ANDROID_ARCH_ABI=${abi}"
    "-DANDROID_NDK=${ndk}"
    "-DCMAKE_ANDROID_NDK=${ndk}"
    "-DCMAKE_TOOLCHAIN_FILE=${ndk}/build/cmake/android.toolchain.cmake"
    "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${output_dir}"
    "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${output_dir}"
    "-DCMAKE_BUILD_TYPE=${build_type}"
    ${ARGN}
    PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()
endif()

get_filename_component(_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
foreach(var ANDROID_ABI CMAKE_BUILD_TYPE BINARY_DIR OUTPUT_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "cmake/gradle.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT ANDROID_NDK)
  set(ANDROID_NDK "${_source}/cross/ndk")
endif()
get_filename_component(ANDROID_NDK "${ANDROID_NDK}" ABSOLUTE)
brenvik_gradle_cmake_arguments(_arguments "${ANDROID_NDK}" "${ANDROID_ABI}"
  "${CMAKE_BUILD_TYPE}" "${OUTPUT_DIR}" ${ARGUMENTS})
# Gradle's generator, where it is installed.
set(_generator)
find_program(_ninja NAMES ninja ninja-build)
if(_ninja AND NOT EXISTS "${BINARY_DIR}/CMakeCache.txt")
  set(_generator -G Ninja)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${_source}" -B "${BINARY_DIR}" ${_generator}
    ${_arguments}
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --target brenvik
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
