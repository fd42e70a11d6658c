// Link-only libm.so and libdl.so: the library calls nothing of them, but the
// NDK's toolchain appends -lm to every link and its compiler driver -ldl, so
// a sysroot without them fails to link anything.
