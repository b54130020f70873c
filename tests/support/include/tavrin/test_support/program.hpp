#pragma once
// A program run as a child process with its three standard streams on pipes, driven as a terminal
// would be: the test types at its input and reads what it writes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test_support {

class Program {
 public:
  // Starts `program` with `args` and exactly the environment `env`. The child dies with the test.
  Program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env);
  // The same with standard output on a pseudo-terminal (line feeds kept as they are), for programs
  // that behave as they do for a person at a terminal.
  static Program on_terminal(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> env);
  Program(Program&& o) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Program& operator=(Program&&) = delete;
  // Kills the program if it still runs.
  ~Program();

  // Reads until `found` holds, at most `limit`; false when it did not.
  bool wait_until(const std::function<bool()>& found, std::chrono::milliseconds limit);
  // Reads until standard output holds `needle`.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads what is there now.
  void pump_now();
  void type(std::string_view text);
  void signal(int sig);
  bool running();
  pid_t pid() const { return pid_; }
  // Reads everything to the end and gives the exit status (128 + the signal's number when one
  // ended it; -1 when it did not end in time).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string out, err;

 private:
  // One round of reading; false once both outputs ended or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline);
  Program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
          bool terminal);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int code_ = -1;
};

// This process's environment as a child's, HOME replaced when given: programs that reach a
// registry (npm, Node.js) need the machine's settings for it (its certificates, a proxy).
std::vector<std::string> inherited_env(const std::optional<std::string>& home = std::nullopt);

// A program by its name, looked for along this process's PATH; none when it is nowhere.
std::optional<std::filesystem::path> on_path(const std::string& name);
// A port of 127.0.0.1 that was free a moment ago, for TCP or for UDP, from below the kernel's
// ephemeral range (where no outgoing connection can take it meanwhile), and handed to no other test
// of this machine for twenty minutes.
unsigned short free_loopback_port(bool tcp);

// A TCP port of 127.0.0.1 that refuses every connection for as long as this lives: bound and never
// listening, so that no server another test starts can take it meanwhile (as it can a port found
// free and let go).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  struct Held;
  std::unique_ptr<Held> held_;
  unsigned short port_ = 0;
};

// The rest of the line of `text` after `marker`; empty when `marker` is not there.
std::string line_after(const std::string& text, std::string_view marker);

}  // namespace tavrin::test_support
