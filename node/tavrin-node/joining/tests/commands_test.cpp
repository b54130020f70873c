// `create`, `invite` and `join` as the program runs them: two processes on loopback, with the
// test typing at the inviting terminal.
// The program runs as a child process with its three streams on pipes, driven as a terminal would.
// Raw fork, execve, pipes and poll: the program runs as a child driven as a terminal would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::joining {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// One run of the program with its three standard streams on pipes.
class Program {
 public:
  Program(const fs::path& home, std::vector<std::string> args) {
    int in[2], out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      for (int fd : {in[0], in[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
      std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
      std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_ = in[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }
  ~Program() {
    if (pid_ > 0 && code_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // Reads until standard output holds `needle`; false when the time or the output ran out.
  bool wait_for(std::string_view needle, seconds limit = seconds(30)) {
    const auto deadline = steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      if (steady_clock::now() >= deadline || !pump(deadline)) return out.find(needle) != std::string::npos;
    }
    return true;
  }
  void type(std::string_view text) { EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  bool running() {
    if (code_ >= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return false;
  }
  // Reads everything to the end and gives the exit status (-1 when it did not end in time).
  int finish(seconds limit = seconds(30)) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline && pump(deadline)) {
    }
    if (code_ >= 0) return code_;
    while (steady_clock::now() < deadline) {
      if (!running()) return code_;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }

  std::string out, err;

 private:
  // One round of reading; false once both outputs ended or the deadline passed.
  bool pump(steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left, 100))) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int code_ = -1;
};

std::string line_after(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find('\n', at) - at);
}

class Commands : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return (tmp_.path / name).string(); }
  Program run(std::vector<std::string> args) { return Program(tmp_.path / "home", std::move(args)); }

  void create_cluster(const std::string& data, const std::string& name) {
    Program create = run({"--data", data, "create", "--name", name});
    ASSERT_EQ(create.finish(), 0) << create.err;
    EXPECT_TRUE(create.out.starts_with("Created " + name + " (cluster ")) << create.out;
    EXPECT_TRUE(create.out.ends_with(").\nAdd a device with: tavrin-node invite\n")) << create.out;
  }

  test_support::TempFolder tmp_;
};

TEST_F(Commands, InviteAndJoinShowTheSameSymbolsAndBothStoresHoldTheMember) {
  create_cluster(dir("a"), "Test home");
  Program invite = run({"--data", dir("a"), "invite", "--listen", "127.0.0.1:0", "--minutes", "2"});
  ASSERT_TRUE(invite.wait_for("Waiting for the device (the ticket is valid for 2 min)...\n")) << invite.out << invite.err;
  const std::string ticket = line_after(invite.out, "On the new device run:\n\n  tavrin-node join ");
  ASSERT_TRUE(ticket.starts_with("TAVRIN:")) << invite.out;

  // A ticket whose secret is wrong is refused, and the inviter goes on waiting.
  auto decoded = membership::decode_join_ticket(ticket);
  ASSERT_TRUE(decoded);
  membership::Ticket forged = *decoded;
  forged.one_time_secret[3] ^= 0x40;
  Program wrong = run({"--data", dir("wrong"), "join", membership::ticket_text(forged)});
  EXPECT_EQ(wrong.finish(), 1);
  EXPECT_EQ(wrong.err, "tavrin-node: joining: this is not the ticket's secret\n");
  EXPECT_TRUE(invite.running());

  Program join = run({"--data", dir("b"), "join", ticket, "--name", "Lap\ttop\x1b"});
  ASSERT_TRUE(join.wait_for("Waiting for its owner to confirm...\n")) << join.out << join.err;
  const std::string symbols = line_after(join.out, "Check that the inviting device shows:  ");
  std::size_t gaps = 0;
  for (auto at = symbols.find("   "); at != std::string::npos; at = symbols.find("   ", at + 3)) ++gaps;
  EXPECT_EQ(gaps, 3u) << symbols;
  ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
  EXPECT_NE(invite.out.find("\nLaptop (Linux) asks to join.\nIts screen shows:  " + symbols + "\n"), std::string::npos)
      << invite.out;
  invite.type(" y \n");
  EXPECT_EQ(join.finish(), 0) << join.err;
  EXPECT_TRUE(join.out.ends_with("Joined Test home.\n")) << join.out;
  EXPECT_EQ(invite.finish(), 0) << invite.err;
  EXPECT_TRUE(invite.out.ends_with("Laptop joined the cluster.\n")) << invite.out;

  auto joiner = network::load_or_create_node_key(fs::path(dir("b")) / "node.key");
  ASSERT_TRUE(joiner);
  auto a = device::open_state_store(dir("a"));
  auto b = device::open_state_store(dir("b"));
  ASSERT_TRUE(a && b);
  auto ma = device::read_membership(*a), mb = device::read_membership(*b);
  ASSERT_TRUE(ma && *ma && mb && *mb);
  EXPECT_EQ((*mb)->cluster_name, "Test home");
  EXPECT_EQ((*mb)->cluster_id, (*ma)->cluster_id);
  auto members = device::load_members(*a);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  bool found = false;
  for (const auto& m : *members) {
    if (m.id != joiner->id().bytes) continue;
    found = true;
    EXPECT_EQ(m.device.name, "Lap\ttop\x1b");
    EXPECT_EQ(m.membership_token, (*mb)->token);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(device::load_members(*b)->size(), 2u);
}

TEST_F(Commands, RefusalsEndBothCommandsWithTheirTexts) {
  Program lone = run({"--data", dir("lone"), "invite", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(lone.finish(), 1);
  EXPECT_EQ(lone.err, "tavrin-node: this device belongs to no cluster yet: run tavrin-node create first\n");

  create_cluster(dir("a"), "Home");
  Program invite = run({"--data", dir("a"), "invite", "--listen", "127.0.0.1:0", "--minutes", "0"});
  ASSERT_TRUE(invite.wait_for("(the ticket is valid for 1 min)...\n")) << invite.out << invite.err;
  const std::string ticket = line_after(invite.out, "  tavrin-node join ");

  // An expired ticket is refused before any network is used.
  auto expired = membership::decode_join_ticket(ticket);
  ASSERT_TRUE(expired);
  expired->expires_unix_ms = now_unix_ms();
  Program late = run({"--data", dir("late"), "join", membership::ticket_text(*expired)});
  EXPECT_EQ(late.finish(), 1);
  EXPECT_EQ(late.err, "tavrin-node: this ticket has expired: ask for a new one\n");
  Program garbled = run({"--data", dir("late"), "join", "TAVRIN"});
  EXPECT_EQ(garbled.finish(), 1);
  EXPECT_EQ(garbled.err, "tavrin-node: ticket: it does not start with TAVRIN:\n");

  Program join = run({"--data", dir("b"), "join", ticket, "--name", "Phone"});
  ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
  invite.type("n\n");
  EXPECT_EQ(join.finish(), 1);
  EXPECT_EQ(join.err, "tavrin-node: joining: the owner did not confirm the symbols\n");
  EXPECT_EQ(invite.finish(), 1);
  EXPECT_EQ(invite.err, "tavrin-node: the ticket is void now: run tavrin-node invite again\n");
  auto b = device::open_state_store(dir("b"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(*device::read_membership(*b));
}

}  // namespace
}  // namespace tavrin::joining
