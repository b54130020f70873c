#pragma once
// The computer's processes as the system lists them (process and parent ids, resident memory,
// processor time, name), and the memory facts read with them: available memory and the kernel's
// memory-pressure text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // The session it belongs to: the id of the session's first process.
  std::uint32_t session = 0;
  std::uint64_t resident_bytes = 0;
  // User and system processor time spent since the process started.
  std::chrono::nanoseconds cpu_time{0};
  std::string name;
  // The id of the user who owns it; none when the system does not tell.
  std::optional<std::uint32_t> owner;
  // When it started, seconds since 1970; 0 when the system does not tell.
  std::uint64_t start_seconds = 0;
};

// Every process the system lets this one see; a process that ends while the list is read is left
// out. Empty when the system gives no list.
std::vector<ProcessEntry> process_table();

// One process as `process_table` lists it; none when it does not run (or cannot be seen).
std::optional<ProcessEntry> process_entry(std::uint32_t pid);

// The process's command line, the program first; empty when the system does not tell it (a
// kernel thread, a process that ended or one of another user that is hidden).
std::vector<std::string> process_command_line(std::uint32_t pid);

// Asks the process to end (SIGTERM), and makes it end (SIGKILL) when the system refuses the
// first; true when either signal was delivered.
bool stop_process(std::uint32_t pid);

// Makes the process end at once (SIGKILL); true when the signal was delivered.
bool kill_process(std::uint32_t pid);

// The program file the process runs, as the system resolves it; none when it does not tell (a
// process of another user, a kernel thread, one that ended).
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// The id of the user this process runs as.
std::uint32_t this_user_id();

// Kills the process and every process below it in the table at once (SIGKILL), ignoring failures.
void kill_process_tree(std::uint32_t pid);

// The memory the system could give to new work without swapping; 0 when it does not tell.
std::uint64_t memory_available_bytes();

// The text of the system's memory-pressure file ("/proc/pressure/memory"); empty where there is
// none or it cannot be read.
std::string memory_pressure_text();

}  // namespace tavrin::platform
