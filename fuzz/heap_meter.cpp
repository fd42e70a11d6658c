/*
 * Allocator hooks keep a running total of live heap bytes and raise a high-water mark; a reset
 * lowers the mark to the current total, so a later reading gives the growth since.
 */
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>

#include "fuzz/memory_file.h"

namespace brenvik_fuzz {
namespace {

// Signed: memory taken before the hooks were installed may be freed after.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
int64_t g_live_at_reset = 0;  // the fuzzing thread's only

void on_malloc(const volatile void*, size_t size) {
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                       static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once some thread has stored a mark at least
  // as high as live.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* pointer) {
  const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(pointer));
  g_live.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}

}  // namespace

void HeapMeter::install() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
#endif
}

uint64_t HeapMeter::peak_since_reset() {
  // With 100 bytes live at the reset and a mark of 250, this gives 150.
  return static_cast<uint64_t>(g_peak.load(std::memory_order_relaxed) - g_live_at_reset);
}

void HeapMeter::reset_peak() {
  g_live_at_reset = g_live.load(std::memory_order_relaxed);
  g_peak.store(g_live_at_reset, std::memory_order_relaxed);
}

}  // namespace brenvik_fuzz
