// The do-nothing platform of the benchmark: what a bitmap object stands for.
// Its bitmap service hands out the description and the pixels of the object
// it is given and does nothing else; its log prints nothing. A call through
// it costs what the library costs, not what the host layer (which journals
// every call and keeps every log line) adds.
#ifndef BRENVIK_BENCH_NULL_PLATFORM_H
#define BRENVIK_BENCH_NULL_PLATFORM_H

#include <android/bitmap.h>

struct NullPlatformBitmap {
  AndroidBitmapInfo info;
  void* pixels;
};

#endif
