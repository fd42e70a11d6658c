// Memory for the pixels of pictures and results, straight from the system
// and kept for the next bitmap when one goes.
//
// A fresh page costs a fault when it is first written: a 2560x1600 bitmap
// is 4000 pages of 4 KiB, which took 10 to 11 ms in a virtual machine (AMD
// EPYC, Zen 5), and 2 ms more to unmap. So the memory of a bitmap that goes
// is kept for the next one it fits: a run's results, and its pictures of the
// same size, use the same pages. What is kept and what is in use together
// stay within the most that was ever in use at once, so a run takes no more
// memory than its busiest moment did. Bitmaps of 2 MiB and more are mapped
// on 2 MiB boundaries in whole huge pages' worth, which a kernel giving huge
// pages unasked backs with them; they are not asked for (MADV_HUGEPAGE): in
// a virtual machine that hands free memory back to its host, the first huge
// pages a process touches cost several times what 4 KiB pages do
// (docs/performance.md, "The tool against its floor").
//
// The memory is not cleared: a bitmap on it is for a writer of every pixel
// (a decoder, a conversion), and holds the bytes of an earlier picture until
// then. Since every byte of it will be written, new memory has its pages
// populated when it is mapped (MADV_POPULATE_WRITE), one call instead of a
// fault a page.
#ifndef BRENVIK_TOOL_PIXEL_MEMORY_H
#define BRENVIK_TOOL_PIXEL_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace brenvik_tool {

// At least `bytes` bytes, or null when the system has no more.
uint8_t* take_pixel_memory(size_t bytes) noexcept;

// What take_pixel_memory(bytes) gives, all of it usable: `bytes` rounded up
// to whole pages, or to whole huge pages from 2 MiB on.
size_t pixel_memory_capacity(size_t bytes) noexcept;

// Memory from take_pixel_memory(), back for the next one.
void give_pixel_memory(uint8_t* memory) noexcept;

// What is held from the system, in use and kept, and the most that was in
// use at once; for the tests and the fuzzers' memory counts.
struct PixelMemoryUse {
  uint64_t in_use = 0;
  uint64_t kept = 0;
  uint64_t peak_in_use = 0;
};
PixelMemoryUse pixel_memory_use() noexcept;

// Gives the memory that is kept back to the system, and starts the peak
// again from what is in use.
void release_kept_pixel_memory() noexcept;

}  // namespace brenvik_tool

#endif
