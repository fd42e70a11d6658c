// liblog.so of the do-nothing platform: every line is dropped.
#include <android/log.h>

extern "C" __attribute__((visibility("default"))) int __android_log_print(int, const char*,
                                                                          const char*, ...) {
  return 0;
}
