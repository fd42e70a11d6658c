#include "pixel_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace brenvik_tool {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

struct Block {
  uint8_t* memory;
  size_t capacity;
};

std::mutex g_mutex;
// Under g_mutex. Few: a run holds a handful of bitmaps at a time.
std::vector<Block> g_in_use;
std::vector<Block> g_kept;  // oldest first
uint64_t g_in_use_bytes = 0;
uint64_t g_kept_bytes = 0;
uint64_t g_peak = 0;

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Whole huge pages for 2 MiB and more, whole pages below: where the kernel
// gives huge pages unasked (transparent huge pages "always"), a bitmap
// takes whole ones.
size_t capacity_for(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes >= kHugePage ? round_up(bytes, kHugePage) : round_up(std::max<size_t>(bytes, 1), page);
}

// Pages for `bytes` at the start of `capacity` mapped, populated at once:
// each bitmap is written whole, and one call costs less than a fault a page.
uint8_t* map(size_t capacity, size_t bytes) {
  const bool huge = capacity >= kHugePage;
  const size_t span = huge ? capacity + kHugePage : capacity;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(mapped);
  if (huge) {
    // On a 2 MiB boundary, the rest of the span given back.
    const size_t head = round_up(reinterpret_cast<uintptr_t>(start), kHugePage) -
                        reinterpret_cast<uintptr_t>(start);
    if (head > 0) munmap(start, head);
    if (kHugePage - head > 0) munmap(start + head + capacity, kHugePage - head);
    start += head;
  }
  // Unknown to kernels before 5.14: the pages fault in as they are written.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  madvise(start, round_up(std::max<size_t>(bytes, 1), page), MADV_POPULATE_WRITE);
  return start;
}

}  // namespace

uint8_t* take_pixel_memory(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const size_t capacity = capacity_for(bytes);
  try {
    {
      // The smallest kept block it fits in.
      std::lock_guard<std::mutex> hold(g_mutex);
      auto best = g_kept.end();
      for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
        if (it->capacity >= capacity && (best == g_kept.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != g_kept.end()) {
        g_in_use.push_back(*best);
        g_kept_bytes -= best->capacity;
        g_in_use_bytes += best->capacity;
        g_peak = std::max(g_peak, g_in_use_bytes);
        uint8_t* memory = best->memory;
        g_kept.erase(best);
        return memory;
      }
    }
    uint8_t* memory = map(capacity, bytes);
    if (memory == nullptr) {
      release_kept_pixel_memory();
      memory = map(capacity, bytes);
      if (memory == nullptr) return nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      try {
        g_in_use.push_back({memory, capacity});
      } catch (...) {
        munmap(memory, capacity);
        throw;
      }
      const uint64_t limit = std::max(g_peak, g_in_use_bytes + capacity);
      g_in_use_bytes += capacity;
      g_peak = std::max(g_peak, g_in_use_bytes);
      // The oldest kept blocks go while memory is over the most ever in
      // use (rare: when pictures grow), unmapped here, without allocating.
      size_t dropped = 0;
      while (dropped < g_kept.size() && g_in_use_bytes + g_kept_bytes > limit) {
        munmap(g_kept[dropped].memory, g_kept[dropped].capacity);
        g_kept_bytes -= g_kept[dropped].capacity;
        ++dropped;
      }
      g_kept.erase(g_kept.begin(), g_kept.begin() + static_cast<ptrdiff_t>(dropped));
    }
    return memory;
  } catch (...) {  // std::bad_alloc from the lists
    return nullptr;
  }
}

size_t pixel_memory_capacity(size_t bytes) noexcept {
  return bytes > SIZE_MAX - kHugePage ? 0 : capacity_for(bytes);
}

void give_pixel_memory(uint8_t* memory) noexcept {
  std::lock_guard<std::mutex> hold(g_mutex);
  for (auto it = g_in_use.end(); it != g_in_use.begin();) {
    --it;
    if (it->memory != memory) continue;
    const Block block = *it;
    g_in_use.erase(it);
    g_in_use_bytes -= block.capacity;
    try {
      g_kept.push_back(block);
      g_kept_bytes += block.capacity;
    } catch (...) {
      munmap(block.memory, block.capacity);
    }
    return;
  }
  std::abort();  // not memory of this pool: a bug
}

PixelMemoryUse pixel_memory_use() noexcept {
  std::lock_guard<std::mutex> hold(g_mutex);
  return {g_in_use_bytes, g_kept_bytes, g_peak};
}

void release_kept_pixel_memory() noexcept {
  std::vector<Block> kept;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    kept.swap(g_kept);
    g_kept_bytes = 0;
    g_peak = g_in_use_bytes;
  }
  for (const Block& block : kept) munmap(block.memory, block.capacity);
}

}  // namespace brenvik_tool
