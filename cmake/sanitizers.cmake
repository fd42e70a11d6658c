# Sanitizer and fuzzing builds: every target of the build, the library and
# the host layer included, is compiled and linked with the same sanitizers,
# and the first finding stops the process so that it fails its test.
#
#   -DBRENVIK_SANITIZE=address,undefined   the unit suite under ASan + UBSan
#   -DBRENVIK_SANITIZE=thread              the unit suite under TSan
#   -DBRENVIK_FUZZ=ON                      the libFuzzer target (clang only),
#                                          with address,undefined by default
#
# The sanitizer runtimes are linked into the executables, which export them;
# libbrenvik.so keeps -nostdlib and its two NEEDED entries, and only lets
# its references to the runtime stay undefined (brenvik_instrument_library).

set(BRENVIK_SANITIZE "" CACHE STRING
    "Sanitizers for every target, as for -fsanitize= (e.g. address,undefined or thread)")
option(BRENVIK_FUZZ "Build the libFuzzer target in fuzz/ (clang only)" OFF)

if(BRENVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRENVIK_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(BRENVIK_SANITIZE STREQUAL "")
    set(BRENVIK_SANITIZE "address,undefined")
  endif()
endif()

if(NOT BRENVIK_SANITIZE STREQUAL "")
  if(ANDROID OR CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "BRENVIK_SANITIZE and BRENVIK_FUZZ are for native host builds")
  endif()
  message(STATUS "brenvik: sanitizers ${BRENVIK_SANITIZE}")
  add_compile_options(-fsanitize=${BRENVIK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${BRENVIK_SANITIZE})
endif()

# A JVM is no sanitized executable: to load the sanitized library it needs
# the shared runtime preloaded (BRENVIK_SANITIZER_PRELOAD, empty when there
# is none to use, as for thread, whose runtime must start with the process).
set(BRENVIK_SANITIZER_PRELOAD "")
if(NOT BRENVIK_SANITIZE STREQUAL "" AND NOT BRENVIK_SANITIZE MATCHES "thread")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(BRENVIK_SANITIZE MATCHES "address")
      set(_runtimes libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(_runtimes libclang_rt.ubsan_standalone-${CMAKE_SYSTEM_PROCESSOR}.so)
    endif()
  else()
    set(_runtimes "")
    if(BRENVIK_SANITIZE MATCHES "address")
      list(APPEND _runtimes libasan.so)
    endif()
    if(BRENVIK_SANITIZE MATCHES "undefined")
      list(APPEND _runtimes libubsan.so)
    endif()
  endif()
  foreach(_runtime IN LISTS _runtimes)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${_path}" AND EXISTS "${_path}")
      list(APPEND BRENVIK_SANITIZER_PRELOAD "${_path}")
    endif()
  endforeach()
endif()

# What the library's own code needs in these builds, for libbrenvik.so and
# any object library of its code: for the shared library -Wl,-z,undefs, which
# comes after and overrides its -Wl,--no-undefined, and, for the fuzzer,
# coverage feedback from the library's code. Nothing in other builds.
function(brenvik_instrument_library target)
  get_target_property(_imported ${target} IMPORTED)
  if(_imported)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(NOT BRENVIK_SANITIZE STREQUAL "" AND _type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,-z,undefs)
  endif()
  if(BRENVIK_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
