// Linked into the arm64-v8a test programs that load the Android library.
//
// On arm64 Android keeps a thread's stack protector canary in a slot of its
// thread control block, 40 bytes past the thread pointer, and the library
// reads it there. glibc gives those bytes to thread-local variables: the
// program's own block starts 16 bytes past the thread pointer, and without
// one the first library's block does (libstdc++'s, whose exception state
// changes under a running call, which would end in "stack smashing
// detected"). This block of the program's own, which nothing writes, holds
// the slots instead, the same in every thread; the check below says so
// loudly should another thread-local variable of the program take them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

alignas(16) thread_local unsigned char brenvik_android_thread_slots[64];

namespace {

constexpr std::uintptr_t kStackGuardSlot = 40;

__attribute__((constructor)) void check_the_slot_is_ours() {
  const auto slot = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()) + kStackGuardSlot;
  const auto first = reinterpret_cast<std::uintptr_t>(brenvik_android_thread_slots);
  if (slot < first || slot + 8 > first + sizeof brenvik_android_thread_slots) {
    std::fprintf(stderr, "android_thread_slots: the stack guard's slot is not in the program's block\n");
    std::abort();
  }
}

}  // namespace
