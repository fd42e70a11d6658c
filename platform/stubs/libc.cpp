// Link-only libc.so: the two symbols of the platform's C library that the
// stack protector (-fstack-protector-strong, the NDK's default) makes a
// library import. Never loaded.
#include <stdint.h>

extern "C" {
// The canary, read from here where the ABI keeps it in no thread slot
// (armeabi-v7a).
uintptr_t __stack_chk_guard = 0;

// Called when a protected function finds its canary overwritten.
[[noreturn]] void __stack_chk_fail() { __builtin_trap(); }
}
