// Stream throughput and round-trip time of the QUIC endpoint on loopback, beside a plain TCP
// socket pair in the same run. Each side runs on its own thread.
//   throughput: 4 MiB transfers, and 16 KiB frames 64 at a time, each answered by one byte
//   round trip: one 16 KiB frame echoed back, and one 4 KiB frame (the size of a ring's)
//   handshake: a new connection until one byte echoed on its first stream, beside a TCP connect
// The TCP baseline calls the socket API itself: it is the plain path the endpoint is set against.
#include <benchmark/benchmark.h>
// The TCP baseline speaks to the system's sockets directly, as a plain program would.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <thread>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/router.hpp"

using namespace tavrin;
using namespace tavrin::network;

namespace {

constexpr std::string_view kAlpn = "tavrin/bench/1";
constexpr std::size_t kFrame = 16 * 1024;
constexpr std::size_t kSmallFrame = 4 * 1024;  // a ring frame
constexpr std::size_t kTransfer = 4 * 1024 * 1024;

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 'e': echo every byte; 's': read a length and that many bytes, answer one byte, again.
Task<void> serve_stream(Stream s) {
  std::uint8_t mode;
  if (!co_await s.read_exact({&mode, 1})) co_return;
  std::vector<std::uint8_t> buf(256 * 1024);
  if (mode == 'e') {
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n || *n == 0) co_return;
      if (!co_await s.write({buf.data(), *n})) co_return;
    }
  }
  for (;;) {
    std::uint8_t len[8];
    if (!co_await s.read_exact(len)) co_return;
    std::uint64_t left = get_u64(len);
    while (left > 0) {
      auto n = co_await s.read_some(
          {buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()))});
      if (!n || *n == 0) co_return;
      left -= *n;
    }
    std::uint8_t ack = 1;
    if (!co_await s.write({&ack, 1})) co_return;
  }
}

class BenchHandler : public ProtocolHandler {
 public:
  Task<Result<void>> accept(Connection c) override {
    TaskGroup streams(co_await asio::this_coro::executor);
    for (;;) {
      auto s = co_await c.accept_stream();
      if (!s) break;
      streams.spawn(serve_stream(std::move(*s)));
    }
    co_await streams.wait();
    co_return Result<void>{};
  }
  std::string debug() const override { return "BenchHandler"; }
};

// The QUIC side: a server endpoint on its own thread, a client endpoint driven by the benchmark.
struct QuicPair {
  asio::io_context server_io, client_io;
  std::shared_ptr<Endpoint> server, client;
  std::unique_ptr<Router> router;
  std::thread thread;
  Connection conn;
  std::optional<Stream> echo, sink;

  QuicPair() {
    SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
    server = *Endpoint::bind(server_io.get_executor(),
                             EndpointConfig{NodeKey::generate(), lo, {}, nullptr, {}, {}, nullptr});
    router = std::make_unique<Router>(server);
    router->add(std::string(kAlpn), std::make_shared<BenchHandler>());
    router->spawn();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(server_io);
      server_io.run();
    });
    client = *Endpoint::bind(client_io.get_executor(),
                             EndpointConfig{NodeKey::generate(), lo, {}, nullptr, {}, {}, nullptr});
    NodeAddr addr{server->id(), {server->local_addr()}, {}};
    run([&]() -> Task<void> {
      conn = *co_await client->connect(addr, std::string(kAlpn));
      echo.emplace(*co_await conn.open_stream());
      sink.emplace(*co_await conn.open_stream());
      std::uint8_t e = 'e', s = 's';
      co_await echo->write({&e, 1});
      co_await sink->write({&s, 1});
    });
  }
  ~QuicPair() {
    run([&]() -> Task<void> {
      echo.reset();
      sink.reset();
      client->close();
      co_return;
    });
    asio::post(server_io, [this] {
      server->close();
      server_io.stop();
    });
    thread.join();
  }

  template <class F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(client_io, body(), [&](std::exception_ptr) { done = true; });
    while (!done) client_io.run_one();
  }
};

QuicPair& quic() {
  static QuicPair pair;
  return pair;
}

// The TCP side: loopback connections to a server thread speaking the same two modes. The first
// two connections are served on threads of their own; later ones (the handshake benchmark's)
// answer one byte on the accepting thread and close.
struct TcpPair {
  int listener = -1, port = 0, echo_fd = -1, sink_fd = -1;
  std::thread thread;

  static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static void serve(int fd) {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint8_t mode;
    if (!read_all(fd, &mode, 1)) return;
    if (mode == 'e') {
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
      }
    } else {
      for (;;) {
        std::uint8_t len[8];
        if (!read_all(fd, len, 8)) break;
        std::uint64_t left = get_u64(len);
        while (left > 0) {
          ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
          if (n <= 0) return;
          left -= static_cast<std::uint64_t>(n);
        }
        std::uint8_t ack = 1;
        if (!write_all(fd, &ack, 1)) break;
      }
    }
    ::close(fd);
  }
  static int dial(int port, char mode) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t m = static_cast<std::uint8_t>(mode);
    write_all(fd, &m, 1);
    return fd;
  }

  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      std::vector<std::thread> conns;
      for (int i = 0;; ++i) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (i < 2) {
          conns.emplace_back(serve, fd);
          continue;
        }
        std::uint8_t got[2];
        if (read_all(fd, got, 2)) write_all(fd, &got[1], 1);
        ::close(fd);
      }
      for (auto& t : conns) t.join();
    });
    echo_fd = dial(port, 'e');
    sink_fd = dial(port, 's');
  }
  ~TcpPair() {
    ::shutdown(echo_fd, SHUT_RDWR);
    ::shutdown(sink_fd, SHUT_RDWR);
    ::close(echo_fd);
    ::close(sink_fd);
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
};

TcpPair& tcp() {
  static TcpPair pair;
  return pair;
}

std::vector<std::uint8_t>& payload() {
  static std::vector<std::uint8_t> data(kTransfer, 0x5A);
  return data;
}

// One "sink" exchange: the length, `count` writes of `piece` bytes, then the one-byte answer.
void quic_sink(benchmark::State& state, std::size_t piece, std::size_t count) {
  auto& q = quic();
  for (auto _ : state) {
    q.run([&]() -> Task<void> {
      std::uint64_t total = piece * count;
      std::uint8_t len[8];
      std::memcpy(len, &total, 8);
      co_await q.sink->write(len);
      for (std::size_t i = 0; i < count; ++i) co_await q.sink->write({payload().data(), piece});
      std::uint8_t ack;
      if (!co_await q.sink->read_exact({&ack, 1})) state.SkipWithError("the exchange failed");
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece * count));
}

void tcp_sink(benchmark::State& state, std::size_t piece, std::size_t count) {
  auto& t = tcp();
  for (auto _ : state) {
    std::uint64_t total = piece * count;
    std::uint8_t len[8];
    std::memcpy(len, &total, 8);
    TcpPair::write_all(t.sink_fd, len, 8);
    for (std::size_t i = 0; i < count; ++i) TcpPair::write_all(t.sink_fd, payload().data(), piece);
    std::uint8_t ack;
    if (!TcpPair::read_all(t.sink_fd, &ack, 1)) state.SkipWithError("the exchange failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece * count));
}

void BM_Quic_Transfer4MiB(benchmark::State& state) { quic_sink(state, kTransfer, 1); }
void BM_Tcp_Transfer4MiB(benchmark::State& state) { tcp_sink(state, kTransfer, 1); }
void BM_Quic_Frames16KiB(benchmark::State& state) { quic_sink(state, kFrame, 64); }
void BM_Tcp_Frames16KiB(benchmark::State& state) { tcp_sink(state, kFrame, 64); }

// One frame of `size` bytes echoed back.
void quic_round_trip(benchmark::State& state, std::size_t size) {
  auto& q = quic();
  std::vector<std::uint8_t> back(size);
  for (auto _ : state) {
    q.run([&]() -> Task<void> {
      co_await q.echo->write({payload().data(), size});
      if (!co_await q.echo->read_exact(back)) state.SkipWithError("the echo failed");
    });
  }
}

void tcp_round_trip(benchmark::State& state, std::size_t size) {
  auto& t = tcp();
  std::vector<std::uint8_t> back(size);
  for (auto _ : state) {
    TcpPair::write_all(t.echo_fd, payload().data(), size);
    if (!TcpPair::read_all(t.echo_fd, back.data(), size)) state.SkipWithError("the echo failed");
  }
}

void BM_Quic_RoundTrip16KiB(benchmark::State& state) { quic_round_trip(state, kFrame); }
void BM_Tcp_RoundTrip16KiB(benchmark::State& state) { tcp_round_trip(state, kFrame); }
void BM_Quic_RoundTrip4KiB(benchmark::State& state) { quic_round_trip(state, kSmallFrame); }
void BM_Tcp_RoundTrip4KiB(benchmark::State& state) { tcp_round_trip(state, kSmallFrame); }

// A new connection until its first answer: the handshake, then one byte echoed on a new stream.
void BM_Quic_Handshake(benchmark::State& state) {
  auto& q = quic();
  NodeAddr addr{q.server->id(), {q.server->local_addr()}, {}};
  for (auto _ : state) {
    q.run([&]() -> Task<void> {
      auto c = co_await q.client->connect(addr, std::string(kAlpn));
      if (!c) {
        state.SkipWithError("the handshake failed");
        co_return;
      }
      auto s = co_await c->open_stream();
      std::uint8_t out[2] = {'e', 1}, back = 0;
      if (!s || !co_await s->write(out) || !co_await s->read_exact({&back, 1}))
        state.SkipWithError("the echo failed");
      c->close(0, "done");
    });
  }
}

void BM_Tcp_Handshake(benchmark::State& state) {
  auto& t = tcp();
  for (auto _ : state) {
    int fd = TcpPair::dial(t.port, 'e');
    std::uint8_t one = 1;
    if (!TcpPair::write_all(fd, &one, 1) || !TcpPair::read_all(fd, &one, 1))
      state.SkipWithError("the echo failed");
    ::close(fd);
  }
}

}  // namespace

BENCHMARK(BM_Quic_Transfer4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tcp_Transfer4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quic_Frames16KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tcp_Frames16KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quic_RoundTrip16KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Tcp_RoundTrip16KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Quic_RoundTrip4KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Tcp_RoundTrip4KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Quic_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Tcp_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
