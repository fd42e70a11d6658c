// Linked into the arm64-v8a test programs that load the Android library.
//
// On arm64 Android keeps a thread's stack protector canary in a slot of its
// thread control block, 40 bytes past the thread pointer, and the library
// reads it there. glibc's threads start their first module's thread-local
// block 16 bytes past the thread pointer, so without this the library would
// read some library's thread-local variable as its canary, and a call that
// changed it (libstdc++ keeps its exception state there) would end in
// "stack smashing detected". A thread-local block of the program's own,
// aligned to 64 bytes, starts at 64: bytes 16 to 63 stay unused in every
// thread, as the slots are on a device, and the canary read there cannot
// change under a running call.
alignas(64) thread_local unsigned char brenvik_android_thread_slots[64];
