#pragma once
// A Raft member program started by a test, spoken to line by line over pipes.
// Raw fork, exec, pipes, poll and prctl: the member is a child process that dies with the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::consensus::raft::testing {

class MemberProcess {
 public:
  // `prefix` runs the program through another (for instance "ip netns exec NAME").
  MemberProcess(std::string dir, std::string listen, std::string cluster_seed,
                std::vector<std::string> prefix = {})
      : dir_(std::move(dir)),
        listen_(std::move(listen)),
        seed_(std::move(cluster_seed)),
        prefix_(std::move(prefix)) {}
  ~MemberProcess() { kill(); }

  // Starts the program and waits for its "ready" line (at most 10 s).
  bool start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      std::string program =
          std::string(TAVRIN_BINARY_DIR) + "/tests/system/raft/tavrin-raft-member";
      std::vector<std::string> args = prefix_;
      for (std::string a :
           {program, std::string("--dir"), dir_, std::string("--listen"), listen_,
            std::string("--cluster-seed"), seed_, std::string("--election-ms"), std::string("300")})
        args.push_back(a);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto line = read_line(std::chrono::seconds(10));
    if (!line || line->rfind("ready ", 0) != 0) return false;
    std::istringstream s(line->substr(6));
    unsigned port = 0;
    s >> id >> port;
    // A restart listens where the member listened before.
    listen_ = listen_.substr(0, listen_.rfind(':') + 1) + std::to_string(port);
    return true;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_), to_ = -1;
    if (from_ >= 0) ::close(from_), from_ = -1;
    pending_.clear();
  }
  bool running() const { return pid_ > 0; }

  // Sends one command and waits for its one answer line.
  std::string ask(const std::string& command,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::string line = command + "\n";
    if (to_ < 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "err gone";
    return read_line(limit).value_or("err no answer");
  }

  // The fields of a status line.
  std::map<std::string, std::string> status() {
    std::map<std::string, std::string> out;
    std::istringstream s(ask("status", std::chrono::seconds(5)));
    std::string word;
    while (s >> word)
      if (auto eq = word.find('='); eq != std::string::npos)
        out[word.substr(0, eq)] = word.substr(eq + 1);
    return out;
  }

  const std::string& listen() const { return listen_; }
  std::string id;

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string dir_, listen_, seed_;
  std::vector<std::string> prefix_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

}  // namespace tavrin::consensus::raft::testing
