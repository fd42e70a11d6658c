/*
 * Works out a core count and a memory budget in bytes from what the kernel reports at the moment
 * of the call; nothing is cached. Each memory source that cannot be read or sets no limit leaves
 * UINT64_MAX, so taking the minimum ignores it and the tightest real figure wins. Only then is
 * that figure halved and held to a floor.
 */
#include "resources.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace brenvik_tool {
namespace {

// Returns 0 for a file that is missing, empty or does not start with a digit, so callers take a
// limit of 0 as no limit.
uint64_t read_number(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char text[64] = "";
  const bool ok = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!ok || text[0] < '0' || text[0] > '9') return 0;  // "max": no limit
  return std::strtoull(text, nullptr, 10);
}

// The room left under the cgroup limits of this process and of every
// cgroup above it; UINT64_MAX when there are none.
uint64_t cgroup_room() {
  uint64_t room = UINT64_MAX;
  std::FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (file == nullptr) return room;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // A line reads id:controllers:path, so "0::/a/b" gives no controllers and the path "/a/b".
    const size_t first = text.find(':'), second = text.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = text.substr(first + 1, second - first - 1);
    std::string path = text.substr(second + 1);
    std::string root, limit_file, usage_file;
    if (controllers.empty()) {  // v2
      root = "/sys/fs/cgroup";
      limit_file = "/memory.max";
      usage_file = "/memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {  // v1
      // The commas added around the list make "memory" match as a whole name, first or last in it
      // too.
      root = "/sys/fs/cgroup/memory";
      limit_file = "/memory.limit_in_bytes";
      usage_file = "/memory.usage_in_bytes";
    } else {
      continue;
    }
    // A parent's limit binds its children, so "/a/b" is checked, then "/a", then the root.
    for (;;) {
      const std::string folder = root + (path == "/" ? "" : path);
      const uint64_t limit = read_number(folder + limit_file);
      if (limit != 0) {
        const uint64_t usage = read_number(folder + usage_file);
        // The comparison keeps the unsigned subtraction from wrapping when usage has reached the
        // limit.
        room = std::min(room, limit > usage ? limit - usage : 0);
      }
      if (path.empty() || path == "/") break;
      const size_t slash = path.rfind('/');  // the parent cgroup's path
      path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  std::fclose(file);
  return room;
}

uint64_t mem_available() {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return UINT64_MAX;
  char line[256];
  uint64_t available = UINT64_MAX;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      available = uint64_t{kb} << 10;
      break;
    }
  }
  std::fclose(file);
  return available;
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the affinity call fails; hardware_concurrency() may return 0 for unknown.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

uint64_t default_memory_budget() {
  uint64_t room = std::min(mem_available(), cgroup_room());
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      room = std::min<uint64_t>(room, limit.rlim_cur);
    }
  }
  if (room == UINT64_MAX) room = uint64_t{4} << 30;  // nothing says: a small machine's share
  // 8 GiB of room gives 4 GiB; 100 MiB gives 64 MiB, not 50.
  return std::max<uint64_t>(room / 2, uint64_t{64} << 20);
}

}  // namespace brenvik_tool
