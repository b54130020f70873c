#pragma once
// The computer's processes as the system lists them (process and parent ids, resident memory,
// processor time, name), and the memory facts read with them: available memory and the kernel's
// memory-pressure text.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t resident_bytes = 0;
  // User and system processor time spent since the process started.
  std::chrono::nanoseconds cpu_time{0};
  std::string name;
};

// Every process the system lets this one see; a process that ends while the list is read is left
// out. Empty when the system gives no list.
std::vector<ProcessEntry> process_table();

// The memory the system could give to new work without swapping; 0 when it does not tell.
std::uint64_t memory_available_bytes();

// The text of the system's memory-pressure file ("/proc/pressure/memory"); empty where there is
// none or it cannot be read.
std::string memory_pressure_text();

}  // namespace tavrin::platform
