#pragma once
// The table of the device's terminals (each a shell in a pseudo terminal, reached under
// "/terminal/v1/{key}") and the entries that list them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::platform {
struct ProcessEntry;
}

namespace tavrin::service::terminals {

struct TerminalState {
  std::string id;
  std::string shell;
  double started = 0;  // when the shell started
  bool ended = false;
  std::optional<std::int32_t> code;  // the exit code, once known
  std::uint32_t shell_pid = 0;
};

// One terminal behind its own lock.
struct Terminal {
  std::mutex lock;
  TerminalState state;
};

// Keyed by the terminal's key, the {key} of its route.
using TerminalTable = std::unordered_map<std::string, std::shared_ptr<Terminal>>;

// One entry per terminal, in the table's order:
// {"busy","code","ended","id","key","shell","started"}. Each is built under its terminal's lock; an
// ended terminal is not busy and takes no process list.
nlohmann::json terminal_entries(const TerminalTable& table);

// Whether the shell runs a command: a child of it other than the console hosts "openconsole.exe"
// and "conhost.exe" (in any case). The first form takes a fresh list of the computer's processes.
bool shell_is_busy(std::uint32_t shell_pid);
bool shell_is_busy(std::uint32_t shell_pid, std::span<const platform::ProcessEntry> processes);

}  // namespace tavrin::service::terminals
