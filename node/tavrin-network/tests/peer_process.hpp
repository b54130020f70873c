#pragma once
// A second tavrin process for tests: a forked child that binds its own endpoint and serves the
// probe protocol and echoing ring links to its members.
//
// System headers: the fixtures fork, pipe, signal and enter network namespaces themselves.
// Raw fork, pipes, signals and prctl: the peer is a forked copy of the test that dies with it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/endian/conversion.hpp>

#include "harness.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/probe.hpp"

namespace tavrin::network::testing {

// Echoes every link stream: the link header back, then every byte until the stream ends.
class EchoLinks : public ProtocolHandler {
 public:
  Task<Result<void>> accept(Connection conn) override {
    TaskGroup echoes(co_await asio::this_coro::executor);
    for (;;) {
      auto s = co_await conn.accept_stream();
      if (!s) break;
      echoes.spawn(echo(std::move(*s)));
    }
    co_await echoes.wait();
    co_return Result<void>{};
  }
  std::string debug() const override { return "EchoLinks"; }

  static Task<void> echo(Stream s) {
    auto layer = co_await read_link_header(s);
    if (!layer) {
      s.reset(1);
      co_return;
    }
    auto header = encode_link_header(*layer);
    if (!co_await s.write(header)) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return;
      if (*n == 0) break;
      if (!co_await s.write({buf.data(), *n})) co_return;
    }
    co_await s.finish();
  }
};

struct PeerOptions {
  std::vector<NodeId> members;
  std::vector<Relay> relays;
  SocketAddr listen = loopback();
  std::string netns;  // path of a network namespace to enter first
};

class PeerProcess {
 public:
  explicit PeerProcess(const PeerOptions& options) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      run_child(options, fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint8_t info[34];
    std::size_t got = 0;
    while (got < sizeof info) {
      ssize_t n = ::read(fds[0], info + got, sizeof info - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    if (got == sizeof info) {
      std::memcpy(id.bytes.data(), info, 32);
      addr = SocketAddr(options.listen.address(), boost::endian::load_little_u16(info + 32));
      ok_ = true;
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  PeerAddr peer() const { return PeerAddr{id, addr}; }

  NodeId id;
  SocketAddr addr;

 private:
  static void run_child(const PeerOptions& options, int out) {
    if (!options.netns.empty()) {
      int ns = ::open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
    }
    asio::io_context io;
    EndpointConfig config{
        NodeKey::generate(), options.listen, options.relays, nullptr, {}, {}, nullptr};
    auto ep = Endpoint::bind(io.get_executor(), config);
    if (!ep) ::_exit(2);
    auto members = std::make_shared<MemberSet>(options.members);
    Router router(*ep);
    router.add(std::string(kAlpnProbe),
               std::make_shared<MembersOnly>(std::make_shared<ProbeHandler>(), members));
    router.add(std::string(kAlpnTensor),
               std::make_shared<MembersOnly>(std::make_shared<EchoLinks>(), members));
    router.spawn();
    std::uint8_t info[34];
    std::memcpy(info, (*ep)->id().bytes.data(), 32);
    boost::endian::store_little_u16(info + 32, (*ep)->local_addr().port());
    if (::write(out, info, sizeof info) != sizeof info) ::_exit(4);
    ::close(out);
    io.run();
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

// The relay stand-in, started as its own program.
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& token = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string program =
          std::string(TAVRIN_BINARY_DIR) + "/tests/standins/relay/tavrin-relay-standin";
      if (token.empty())
        ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", nullptr);
      else
        ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--token",
                token.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char line[64] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1) {
      ssize_t n = ::read(fds[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(fds[0]);
    unsigned port = 0;
    if (std::sscanf(line, "listening %u", &port) == 1)
      url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Relay relay(std::optional<std::string> token = std::nullopt) const {
    return Relay{url, std::move(token)};
  }

  std::string url;

 private:
  pid_t pid_ = -1;
};

}  // namespace tavrin::network::testing
