// Link-only liblog.so: never loaded, so it writes nothing.
#include <android/log.h>

int __android_log_print(int, const char*, const char*, ...) { return 0; }
