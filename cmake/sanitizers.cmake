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
# libbrenvik.so keeps -nostdlib and its two NEEDED entries, and only gives up
# -Wl,--no-undefined since its references to the runtime are resolved there.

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
  if(ANDROID)
    message(FATAL_ERROR "BRENVIK_SANITIZE is for host builds")
  endif()
  message(STATUS "brenvik: sanitizers ${BRENVIK_SANITIZE}")
  add_compile_options(-fsanitize=${BRENVIK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${BRENVIK_SANITIZE})
endif()
