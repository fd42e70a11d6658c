// What this machine gives the run: the cores it may use and the memory the
// pictures in flight may take.
#ifndef BRENVIK_TOOL_RESOURCES_H
#define BRENVIK_TOOL_RESOURCES_H

#include <cstdint>

namespace brenvik_tool {

// The cores this process may run on.
unsigned available_cores();

// Half the memory this process may take without swapping: what
// /proc/meminfo calls available, less where a cgroup (v2 memory.max, v1
// memory.limit_in_bytes) or an address-space limit allows less.
uint64_t default_memory_budget();

}  // namespace brenvik_tool

#endif
