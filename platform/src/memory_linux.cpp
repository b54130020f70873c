// Available memory from /proc/meminfo, and the process's data limit.
#include "tavrin/platform/memory.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tavrin::platform {

std::uint64_t memory_available_to_process() {
  std::uint64_t avail = 0;
  std::ifstream mi("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (mi >> key >> kb) {
    std::getline(mi, unit);
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      break;
    }
  }
  struct rlimit lim{};
  std::uint64_t limit = 0;
  if (::getrlimit(RLIMIT_DATA, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) limit = lim.rlim_cur;
  if (avail == 0) return limit;
  if (limit == 0) return avail;
  return std::min(avail, limit);
}

}  // namespace tavrin::platform
