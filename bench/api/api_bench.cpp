// The control API's HTTP server under load: 64 clients on loopback, each on a kept-alive
// connection of its own, call the `GetCluster` procedure one call after another for 60 seconds.
// Printed: calls per second, latency percentiles (p50, p99, max) and the process's resident
// memory after the warm-up and at the end. The server and the clients run in this process on
// thread sets of their own.
//
//   bench-api [--seconds N] [--clients C] [--server-threads S] [--client-threads T]
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
// sysconf straight from the system: the page size turns resident pages into bytes.
#include <unistd.h>

#include "stub_backend.hpp"
#include "tavrin/api/backend.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/server.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::api;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view kGetClusterPath = "/tavrin.v1.ClusterService/GetCluster";

struct Options {
  int seconds = 60;
  int clients = 64;
  int server_threads = 4;
  int client_threads = 4;
};

// A cluster of a few devices, the same on every call.
class BenchBackend final : public bench::StubBackend {
 public:
  BenchBackend() {
    v1::ClusterSnapshot snapshot;
    snapshot.name = "bench";
    snapshot.relays = {"relay-one.example:443", "relay-two.example:443"};
    snapshot.can_invite = true;
    snapshot.reserve_tokens = 123'456;
    snapshot.reserve_percent = 10;
    snapshot.policy_departments = {{"research", 1000}, {"support", 500}};
    answer_.cluster = std::move(snapshot);
  }
  Later<v1::GetClusterResponse> get_cluster() override { co_return answer_; }

 private:
  v1::GetClusterResponse answer_;
};

// The control API as `serve` serves it: every procedure behind the access guard.
Router make_bench_router(std::shared_ptr<ClusterBackend> backend) {
  Router router = api::control_api_router(backend, std::nullopt);
  router.layer(api::with_api_auth(std::nullopt, backend), true);
  return router;
}

// Latencies in 10 µs steps up to 100 ms; slower calls count in the last step.
struct Histogram {
  static constexpr std::size_t kSteps = 10'000;
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(kSteps + 1, 0);
  std::uint64_t calls = 0, failures = 0;
  Clock::duration slowest{};
  void add(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    ++counts[std::min<std::size_t>(static_cast<std::size_t>(us / 10), kSteps)];
    ++calls;
    slowest = std::max(slowest, d);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i <= kSteps; ++i) counts[i] += o.counts[i];
    calls += o.calls;
    failures += o.failures;
    slowest = std::max(slowest, o.slowest);
  }
  // The latency in milliseconds under which `share` of the calls fell (the upper edge of its step).
  double percentile(double share) const {
    const auto want = static_cast<std::uint64_t>(share * static_cast<double>(calls));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i <= kSteps; ++i) {
      seen += counts[i];
      if (seen > want) return static_cast<double>(i + 1) * 0.01;
    }
    return static_cast<double>(kSteps) * 0.01;
  }
};

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Phase {
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
};

net::awaitable<void> client(tcp::endpoint server, Histogram& histogram, const Phase& phase, std::atomic<int>& ended) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  auto [cec] = co_await stream.async_connect(server, use_tuple);
  if (!cec) {
    stream.socket().set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::string_body> request{http::verb::post, kGetClusterPath, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/proto");
    request.set("connect-protocol-version", "1");
    request.prepare_payload();
    while (!phase.done) {
      const auto start = Clock::now();
      auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
      http::response<http::string_body> response;
      auto [rec, rn] = co_await http::async_read(stream, buffer, response, use_tuple);
      const auto took = Clock::now() - start;
      if (wec || rec || response.result_int() != 200) {
        ++histogram.failures;
        break;
      }
      if (phase.measuring) histogram.add(took);
    }
  } else {
    ++histogram.failures;
  }
  ++ended;
}

int parse_int(std::string_view s, int fallback) {
  int v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0 ? v : fallback;
}

int run(const Options& o) {
  net::io_context server_io(o.server_threads);
  auto backend = std::make_shared<BenchBackend>();
  auto started = HttpServer::start(server_io.get_executor(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
                                   make_bench_router(backend));
  if (!started) {
    std::cerr << "bench-api: the server did not start: " << started.error().message << "\n";
    return 1;
  }
  auto server = std::move(*started);
  auto server_work = net::make_work_guard(server_io);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.server_threads; ++i) threads.emplace_back([&] { server_io.run(); });

  net::io_context client_io(o.client_threads);
  Phase phase;
  std::atomic<int> ended{0};
  std::vector<Histogram> histograms(static_cast<std::size_t>(o.clients));
  for (auto& h : histograms)
    net::co_spawn(client_io, client(server->local_endpoint(), h, phase, ended), net::detached);
  std::vector<std::thread> client_threads;
  for (int i = 0; i < o.client_threads; ++i) client_threads.emplace_back([&] { client_io.run(); });

  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: connections open, pools filled
  const double rss_start = resident_mib();
  phase.measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  phase.measuring = false;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double rss_end = resident_mib();
  phase.done = true;
  for (auto& t : client_threads) t.join();
  server->stop();
  server_work.reset();
  for (auto& t : threads) t.join();

  Histogram all;
  for (const auto& h : histograms) all.merge(h);
  std::cout << fmt::format(
      "clients {}  server threads {}  client threads {}  seconds {:.1f}\n"
      "calls/s {:.0f}  p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms  failed connections {}\n"
      "resident memory: {:.1f} MiB after the warm-up, {:.1f} MiB at the end\n",
      o.clients, o.server_threads, o.client_threads, wall, static_cast<double>(all.calls) / wall, all.percentile(0.5),
      all.percentile(0.99), std::chrono::duration<double, std::milli>(all.slowest).count(), all.failures, rss_start,
      rss_end);
  return all.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") o.seconds = parse_int(value, o.seconds);
    else if (flag == "--clients") o.clients = parse_int(value, o.clients);
    else if (flag == "--server-threads") o.server_threads = parse_int(value, o.server_threads);
    else if (flag == "--client-threads") o.client_threads = parse_int(value, o.client_threads);
    else {
      std::cerr << "bench-api: unknown option " << flag << "\n";
      return 2;
    }
  }
  return run(o);
}
