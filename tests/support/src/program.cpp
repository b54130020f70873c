// A program run as a child process with its standard streams on pipes.
// Raw fork, execve, pipes and poll: the child is driven as a terminal would drive it.
#include "tavrin/test_support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <utility>

namespace tavrin::test_support {

using namespace std::chrono;

Program::Program(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> env)
    : Program(program, std::move(args), std::move(env), false) {}

Program Program::on_terminal(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> env) {
  return Program(program, std::move(args), std::move(env), true);
}

Program::Program(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> env, bool terminal) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(in_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  if (terminal) {
    // Standard output on a pseudo-terminal whose output is passed on unchanged.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int secondary = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(secondary, 0);
    termios mode{};
    ::tcgetattr(secondary, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(secondary, TCSANOW, &mode);
    out_pipe[0] = master;
    out_pipe[1] = secondary;
  } else {
    EXPECT_EQ(::pipe(out_pipe), 0);
  }
  // Made before the fork: in a test with threads of its own, the child may not allocate (another
  // thread may have held the allocator's lock at the fork, and the child would wait for it
  // forever).
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

Program::Program(Program&& o) noexcept
    : out(std::move(o.out)),
      err(std::move(o.err)),
      pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      code_(o.code_) {}

Program::~Program() {
  if (pid_ > 0 && code_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

bool Program::wait_until(const std::function<bool()>& found, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!found()) {
    if (steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

bool Program::wait_for(std::string_view needle, milliseconds limit) {
  return wait_until([&] { return out.find(needle) != std::string::npos; }, limit);
}

void Program::pump_now() { pump(steady_clock::now() + milliseconds(20)); }

void Program::type(std::string_view text) {
  EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Program::signal(int sig) { ::kill(pid_, sig); }

bool Program::running() {
  if (code_ >= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Program::finish(milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline && pump(deadline)) {}
  while (steady_clock::now() < deadline) {
    if (!running()) return code_;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

bool Program::pump(steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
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

std::string line_after(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find('\n', at) - at);
}

std::vector<std::string> inherited_env(const std::optional<std::string>& home) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (home && entry.starts_with("HOME=")) continue;
    out.emplace_back(entry);
  }
  if (home) out.push_back("HOME=" + *home);
  return out;
}

std::optional<std::filesystem::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

namespace {

// The lowest port of the kernel's ephemeral range: the ports it gives to outgoing connections and
// to binds of port 0.
unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (range >> low >> high && low > 0 && low <= 65535) return low;
  return 32768;
}

// Whether the port of 127.0.0.1 can be bound now, for TCP (as a listener does) or for UDP.
bool binds(boost::asio::io_context& io, bool tcp, unsigned short port) {
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  if (tcp) {
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind({loopback, port}, ec);
    return !ec;
  }
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) s.bind({loopback, port}, ec);
  return !ec;
}

// Takes the port for this test process in a folder that every test process of the machine shares,
// so that no other test is handed it while this one may still bind it: a port free a moment ago is
// otherwise free again while a test restarts its program on it, and another test can be handed it
// then. A claim is taken over once it is older than any test runs.
bool claim(unsigned short port) {
  namespace fs = std::filesystem;
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / "tavrin-test-ports";
    std::error_code ec;
    fs::create_directories(f, ec);
    return f;
  }();
  const fs::path file = folder / std::to_string(port);
  for (int round = 0; round < 2; ++round) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return true;  // no shared folder: the bind check alone decides
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec || fs::file_time_type::clock::now() - written < std::chrono::minutes(20)) return false;
    fs::remove(file, ec);
  }
  return false;
}

}  // namespace

unsigned short free_loopback_port(bool tcp) {
  boost::asio::io_context io;
  // Found below the ephemeral range: a port from within it, free when found, can be given to any
  // other test's outgoing connection before the program under test binds it.
  constexpr unsigned kLow = 10000;
  const unsigned high = ephemeral_low();
  if (high > kLow + 1000) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> port(kLow, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto p = static_cast<unsigned short>(port(pick));
      if (binds(io, tcp, p) && claim(p)) return p;
    }
  }
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  if (tcp) {
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(loopback, 0));
    return a.local_endpoint().port();
  }
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(loopback, 0));
  return s.local_endpoint().port();
}

struct RefusingPort::Held {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
};

RefusingPort::RefusingPort() : held_(std::make_unique<Held>()) {
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  held_->socket.open(loopback.protocol());
  held_->socket.bind(loopback);
  port_ = held_->socket.local_endpoint().port();
}

RefusingPort::~RefusingPort() = default;

}  // namespace tavrin::test_support
