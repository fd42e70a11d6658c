# Common part of test-<abi>.cmake: a Debian cross toolchain whose programs
# ctest runs under qemu user emulation. Expects BRENVIK_TARGET_SYSROOT (the
# Debian cross toolchain's target directory) and BRENVIK_EMULATOR_NAME.

# Libraries and headers for the target come from its own directory only, so
# that nothing of the build machine's is linked by mistake.
set(CMAKE_FIND_ROOT_PATH "${BRENVIK_TARGET_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BRENVIK_EMULATOR "${BRENVIK_EMULATOR_NAME}")
if(NOT BRENVIK_EMULATOR)
  message(FATAL_ERROR "${BRENVIK_EMULATOR_NAME} not found: install qemu-user")
endif()
# No binfmt handler is assumed: the target's loader and C library are given
# to the emulator explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR "${BRENVIK_EMULATOR};-L;${BRENVIK_TARGET_SYSROOT}")
