#pragma once
// A shell in a pseudo-terminal: the program runs in a session of its own whose controlling
// terminal is the terminal's far side, and this process keeps the near side, through which it
// types to the program, reads what it writes and sets the terminal's size. Every descriptor of the
// terminal that this process holds is close-on-exec, so that the programs it starts later hold
// none of them. The shell is forked from the thread that every child comes from, and is hung up
// when this process ends.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::platform {

// What a pseudo-terminal starts.
struct TerminalProgram {
  std::string program;  // its path
  std::vector<std::string> args;
  std::filesystem::path folder;  // where it starts
  // "NAME=value" entries in place of ours of those names, and names of ours that it does not get.
  std::vector<std::string> env;
  std::vector<std::string> env_removed;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// The shell of the person at this computer, as a terminal starts it: `SHELL` when it names an
// executable file, else "/bin/sh", interactive ("-i"), in HOME when that names a folder, else in
// "/", with TERM set ("xterm-256color") when the environment has none.
TerminalProgram interactive_shell();

class PseudoTerminal {
 public:
  // The error is "no pseudo console: ", "no pipe for the terminal: " or "the shell did not start: "
  // followed by the system's text.
  [[nodiscard]] static Result<std::unique_ptr<PseudoTerminal>> start(const TerminalProgram& what);
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  // Closes the near side; a program not yet reaped is killed with its session first, and reaped.
  ~PseudoTerminal();

  pid_t pid() const { return pid_; }

  // A descriptor of the near side of the reader's own, from which it reads what the program and
  // the rest of its session write; a read fails or gives 0 once every holder of the far side has
  // closed it. None when the system gives no descriptor.
  std::optional<OutputPipe> own_output() const;
  // Types all bytes to the program, blocking while the terminal's input is full.
  std::error_code write_all(std::span<const std::uint8_t> bytes);
  // The size; the program's foreground group gets SIGWINCH.
  std::error_code resize(std::uint16_t columns, std::uint16_t rows);

  // Waits until the program has ended, at most `limit` (none: however long it takes), and tells
  // whether it has; the program is left unreaped, so that its id stays its own.
  bool wait_for_end(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // Reaps the program once it has ended (`process_exit_code`): how it ended, none while it runs
  // or once it was reaped.
  std::optional<ExitStatus> reap();
  // Hang up (SIGHUP) or kill (SIGKILL) the program's process group and every process of its
  // session, as long as the program has not been reaped (until then its id cannot have passed to
  // another process); false afterwards. Reaping and signalling take one lock.
  bool hang_up() { return signal_session(SIGHUP); }
  bool kill() { return signal_session(SIGKILL); }

 private:
  PseudoTerminal() = default;
  bool signal_session(int signal);
  int near_ = -1;
  int pidfd_ = -1;  // -1 where the system has none: the wait looks every few milliseconds
  pid_t pid_ = -1;
  std::mutex reaping_;
  bool reaped_ = false;
};

}  // namespace tavrin::platform
