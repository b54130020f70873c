// One direction of a link between two of ring-bench's network namespaces: datagrams from the local
// node to 127.0.0.1:PORT go on to TARGET:TPORT, and the answers back, each held DELAY microseconds
// in both directions, in order. The kernel here has no delaying queue discipline (netem), and
// wirefilter delays only in whole milliseconds; the link's rate is the namespaces' own (tc htb).
//
//   link-delay PORT TARGET TPORT DELAY_US
//
// A datagram larger than the link takes (the path's MTU, the socket refuses it) is dropped, as a
// wire would; so is one that finds 16 MiB already waiting in its direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Datagram {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

struct Direction {
  std::deque<Datagram> waiting;
  std::size_t held = 0;
};

constexpr std::size_t kMaxHeld = 16u << 20;
constexpr auto kEarly = std::chrono::microseconds(150);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "link-delay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

long number(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "link-delay: %s must be a number from %ld to %ld, not %s\n", what, lo, hi,
                 text);
    std::exit(2);
  }
  return v;
}

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  int dont_fragment = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont_fragment, sizeof dont_fragment);
  return fd;
}

// Reads every datagram waiting on fd into dir, due after delay; remembers the sender in from.
void take(int fd, Direction& dir, Clock::duration delay, sockaddr_in* from, bool* known) {
  unsigned char buf[65536];
  for (;;) {
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return;
      die("receive");
    }
    if (from) {
      *from = src;
      *known = true;
    }
    if (dir.held + static_cast<std::size_t>(n) > kMaxHeld) continue;
    dir.held += static_cast<std::size_t>(n);
    dir.waiting.push_back({Clock::now() + delay, {buf, buf + n}});
  }
}

// Sends what is due; false when the socket is full and some of it must wait.
bool give(int fd, Direction& dir, const sockaddr_in* to) {
  auto now = Clock::now();
  while (!dir.waiting.empty() && dir.waiting.front().due <= now) {
    auto& d = dir.waiting.front();
    ssize_t n = to ? ::sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(to), sizeof *to)
                   : ::send(fd, d.bytes.data(), d.bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return false;
    // Sent, too large for the path, or refused by a peer not (yet) listening: gone either way.
    dir.held -= d.bytes.size();
    dir.waiting.pop_front();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: link-delay PORT TARGET TPORT DELAY_US\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(number(argv[1], 1, 65535, "PORT"));
  auto tport = static_cast<std::uint16_t>(number(argv[3], 1, 65535, "TPORT"));
  auto delay = std::chrono::microseconds(number(argv[4], 0, 10'000'000, "DELAY_US"));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(tport);
  if (::inet_pton(AF_INET, argv[2], &target.sin_addr) != 1) {
    std::fprintf(stderr, "link-delay: %s is not an IPv4 address\n", argv[2]);
    return 2;
  }
  // Wake-ups on time: the default slack (50 us) is a quarter of the delays this is for.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  int local = udp_socket();
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_port = htons(port);
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(local, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0)
    die("bind 127.0.0.1:" + std::to_string(port));
  int remote = udp_socket();
  if (::connect(remote, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    die(std::string("connect ") + argv[2]);

  Direction out, back;
  sockaddr_in node{};
  bool known = false;
  for (;;) {
    bool out_full = !give(remote, out, nullptr);
    bool back_full = known && !give(local, back, &node);
    pollfd fds[2] = {{local, static_cast<short>(POLLIN | (back_full ? POLLOUT : 0)), 0},
                     {remote, static_cast<short>(POLLIN | (out_full ? POLLOUT : 0)), 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    Clock::time_point next = Clock::time_point::max();
    if (!out.waiting.empty() && !out_full) next = std::min(next, out.waiting.front().due);
    if (known && !back.waiting.empty() && !back_full)
      next = std::min(next, back.waiting.front().due);
    if (next != Clock::time_point::max()) {
      // A timer's wake-up comes some 50 us late on a virtual machine: sleep until shortly before
      // the time, then poll without sleeping.
      auto left = std::max(Clock::duration::zero(), next - Clock::now() - kEarly);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &wait;
    }
    if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) die("poll");
    if (fds[0].revents & POLLIN) take(local, out, delay, &node, &known);
    if (fds[1].revents & POLLIN) take(remote, back, delay, nullptr, nullptr);
  }
}
