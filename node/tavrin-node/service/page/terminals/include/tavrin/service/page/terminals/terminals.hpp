#pragma once
// The device's terminals: each a shell in a pseudo-terminal, reached under "/terminal/v1/{key}".
// The terminal routes' table holds them (`TerminalRegistry`); each terminal keeps the newest
// megabyte of its shell's output behind its own lock, filled by a reader thread of its own, while
// a watcher thread of its own sees the shell end. Where both locks are held, the table's comes
// first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/terminals/output_ring.hpp"

namespace tavrin::platform {
struct ProcessEntry;
class PseudoTerminal;
}  // namespace tavrin::platform

namespace tavrin::service::page::terminals {

// Terminals that have not ended, at once.
inline constexpr std::size_t kMostRunning = 8;
// Output kept per terminal, and the most one read of the reader takes.
inline constexpr std::size_t kOutputKept = 1'048'576;
inline constexpr std::size_t kOutputRead = 16'384;
inline constexpr std::uint16_t kFewestColumns = 10, kMostColumns = 500;
inline constexpr std::uint16_t kFewestRows = 4, kMostRows = 200;

struct TerminalState {
  std::string id;
  std::string shell;
  std::int64_t started = 0;  // Unix milliseconds
  bool ended = false;
  std::optional<std::int32_t> code;  // the exit code, once known
  std::uint32_t shell_pid = 0;
};

// One terminal. `lock` guards `state`'s ended and code, and `output`; the rest is set before the
// terminal is shared.
struct Terminal {
  Terminal();
  ~Terminal();
  std::mutex lock;
  TerminalState state;
  OutputRing output{kOutputKept};
  std::unique_ptr<platform::PseudoTerminal> shell;
  // A close asked the shell to end: the watcher ends it for good if it does not.
  std::atomic<bool> closing{false};
};

// Keyed by the terminal's key, the {key} of its route.
using TerminalTable = std::unordered_map<std::string, std::shared_ptr<Terminal>>;

// The table behind its lock, with the opens between their count and their terminal's entry.
struct LockedTerminals {
  std::unique_lock<std::mutex> guard;
  TerminalTable& table;
  std::size_t& opening;
};
// The terminals of the routes that made it: a terminal's threads hold only their terminal, never
// the table.
class TerminalRegistry {
 public:
  LockedTerminals lock() { return {std::unique_lock(mutex_), table_, opening_}; }

 private:
  std::mutex mutex_;
  TerminalTable table_;
  std::size_t opening_ = 0;
};

// One entry per terminal, in the table's order:
// {"busy","code","ended","id","key","shell","started"}. Each is built under its terminal's lock; an
// ended terminal is not busy and takes no process list.
nlohmann::json terminal_entries(const TerminalTable& table);

// Whether the shell runs a command: a child of it other than the console hosts "openconsole.exe"
// and "conhost.exe" (in any case). The first form takes a fresh list of the computer's processes.
bool shell_is_busy(std::uint32_t shell_pid);
bool shell_is_busy(std::uint32_t shell_pid, std::span<const platform::ProcessEntry> processes);

// Starts the person's shell (`platform::interactive_shell`, without the node's `TAVRIN_TRAIN`) in
// a new terminal of that size, clamped into the limits, with its reader and its watcher; the
// terminal is not yet in the table. The error is the start's message.
Result<std::shared_ptr<Terminal>> start_terminal(std::uint16_t columns, std::uint16_t rows);

// Asks the shell of a terminal taken out of the table to end: its session is hung up now and
// killed two seconds later, unless the shell has been reaped by then.
void close_shell(Terminal& terminal);

}  // namespace tavrin::service::page::terminals
