// The control API's HTTP server under load: 64 clients on loopback, each on a kept-alive
// connection of its own, call the `GetCluster` procedure one call after another for 60 seconds.
// Printed: calls per second, latency percentiles (p50, p99, max) and the process's resident
// memory after the warm-up and at the end. The server and the clients run in this process on
// thread sets of their own.
//
// Then the mixed load, laid out as `serve` lays it out: a member's loop of its own (a thread that
// makes the answers' tokens, one every 5 ms after 20 ms of reading the prompt) and the HTTP
// server on two threads of its own reaching it through the ports, whose blocking work (the
// installer's pieces) runs on a pool of two more. 32 questions at once, asked again and again,
// first alone, then while a client downloads an installer of 1 GiB and another uploads 64 MiB
// slowly. Printed for each: the questions' time to the first token (median and p99) and the loop's
// lag (the most a timer due every 100 ms on the member's loop was late; the goal is under 50 ms
// with the download running), and the ratios of the mixed figures to the figures alone.
//
//   bench-api [--seconds N] [--clients C] [--server-threads S] [--client-threads T]
//   [--mixed-seconds M]
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
// sysconf straight from the system: the page size turns resident pages into bytes.
#include <unistd.h>

#include "stub_ports.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/ports.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/api/step_channel.hpp"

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
  int mixed_seconds = 20;
};

// A cluster of a few devices, the same on every call.
class BenchCluster final : public bench::StubCluster {
 public:
  BenchCluster() {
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
Router make_bench_router(std::shared_ptr<bench::StubCluster> cluster) {
  Router router = api::control_api_router(bench::stub_ports(cluster), std::nullopt);
  router.layer(api::with_api_auth(std::nullopt, cluster), true);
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
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

struct Phase {
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
};

net::awaitable<void> client(tcp::endpoint server, Histogram& histogram, const Phase& phase,
                            std::atomic<int>& ended) {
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

// ----- The mixed load -----

constexpr int kQuestions = 32;
constexpr int kTokens = 16;
constexpr std::uint64_t kInstaller = 1ull << 30;
constexpr std::size_t kUpload = 64u << 20;

// The most a timer due every 100 ms on the loop it runs on was late, since the last take.
struct LagWatch {
  std::mutex mutex;
  Clock::duration most{};
  std::atomic<bool> stop{false};
  Clock::duration take() {
    std::lock_guard guard(mutex);
    return std::exchange(most, Clock::duration{});
  }
  net::awaitable<void> run() {
    net::steady_timer timer(co_await net::this_coro::executor);
    auto due = Clock::now() + std::chrono::milliseconds(100);
    while (!stop) {
      timer.expires_at(due);
      co_await timer.async_wait(use_tuple);
      const auto now = Clock::now();
      {
        std::lock_guard guard(mutex);
        most = std::max(most, now - due);
      }
      due = now + std::chrono::milliseconds(100);
    }
  }
};

// A member as the HTTP threads see it: questions answered on the member's loop, an installer
// from a file read on the blocking pool, uploads taken whole.
class MemberAsk final : public AskPort {
 public:
  explicit MemberAsk(net::any_io_executor loop) : loop_(std::move(loop)) {}

  boost::asio::awaitable<AskStream> ask(v1::AskRequest) override {
    auto reader = co_await net::this_coro::executor;
    auto [sender, stream] = StepChannel<v1::AskResponse>::make(reader);
    // The tokens come from the loop, as the ring's answer comes to the service.
    net::co_spawn(loop_, tokens(std::move(sender)), net::detached);
    co_return std::move(stream);
  }

 private:
  static net::awaitable<void> tokens(StepChannel<v1::AskResponse>::Sender sender) {
    net::steady_timer step(co_await net::this_coro::executor, std::chrono::milliseconds(20));
    co_await step.async_wait(use_tuple);
    for (int i = 0; i < kTokens; ++i) {
      v1::AskResponse token;
      token.set_piece("token ");
      if (!sender.send(std::move(token))) co_return;
      step.expires_after(std::chrono::milliseconds(5));
      co_await step.async_wait(use_tuple);
    }
  }
  net::any_io_executor loop_;
};

class MemberUpdates final : public bench::StubUpdates {
 public:
  explicit MemberUpdates(std::filesystem::path installer) : installer_(std::move(installer)) {}

  std::optional<std::filesystem::path> update_installer(std::string_view,
                                                        std::string_view) const override {
    return installer_;
  }
  Later<LoadedUpdate> load_update(std::string file) override {
    co_return LoadedUpdate{"1.0", "", file.size(), {}};
  }

 private:
  std::filesystem::path installer_;
};

std::string ask_body() {
  const Bytes message = v1::AskRequest{}.encode_to_bytes();
  std::string body(5, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i)
    body[static_cast<std::size_t>(1 + i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return body + std::string(message.begin(), message.end());
}

// One question: the time from the request to the first token's bytes, then the rest read whole.
net::awaitable<std::optional<Clock::duration>> ask_once(tcp::endpoint server) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_after(std::chrono::seconds(60));
  auto [cec] = co_await stream.async_connect(server, use_tuple);
  if (cec) co_return std::nullopt;
  http::request<http::string_body> request{http::verb::post, "/tavrin.v1.ClusterService/Ask", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/connect+proto");
  request.set("connect-protocol-version", "1");
  request.body() = ask_body();
  request.prepare_payload();
  const auto start = Clock::now();
  auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (hec || parser.get().result_int() != 200) co_return std::nullopt;
  std::optional<Clock::duration> first;
  while (!parser.is_done()) {
    auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (rec) co_return std::nullopt;
    if (!first && parser.get().body().size() > 5) first = Clock::now() - start;
  }
  co_return first;
}

// Rounds of 32 questions at once until `until`; their times to the first token.
net::awaitable<void> ask_rounds(tcp::endpoint server, Clock::time_point until,
                                std::vector<double>& ttft_ms, int& failed) {
  auto executor = co_await net::this_coro::executor;
  while (Clock::now() < until) {
    auto left = std::make_shared<int>(kQuestions);
    net::steady_timer all_done(executor, Clock::time_point::max());
    for (int i = 0; i < kQuestions; ++i)
      net::co_spawn(
          executor,
          [&, left]() -> net::awaitable<void> {
            auto took = co_await ask_once(server);
            if (took)
              ttft_ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
            else
              ++failed;
            if (--*left == 0) all_done.cancel();
          },
          net::detached);
    co_await all_done.async_wait(use_tuple);
  }
}

// Downloads the installer again and again until `done`, throwing the bytes away.
net::awaitable<void> download(tcp::endpoint server, const std::atomic<bool>& done,
                              std::uint64_t& bytes) {
  while (!done) {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    auto [cec] = co_await stream.async_connect(server, use_tuple);
    if (cec) co_return;
    http::request<http::empty_body> request{http::verb::get, "/updates/installer.exe", 11};
    request.set(http::field::host, "127.0.0.1");
    co_await http::async_write(stream, request, use_tuple);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    beast::flat_buffer buffer;
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hec) co_return;
    std::vector<char> piece(1 << 20);
    while (!parser.is_done() && !done) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
      if (ec && ec != http::error::need_buffer) co_return;
      bytes += piece.size() - parser.get().body().size;
    }
  }
}

// Uploads 64 MiB at 4 MiB a second, again and again until `done`.
net::awaitable<void> slow_upload(tcp::endpoint server, const std::atomic<bool>& done) {
  auto executor = co_await net::this_coro::executor;
  const std::string piece(256u << 10, 'u');
  while (!done) {
    beast::tcp_stream stream(executor);
    auto [cec] = co_await stream.async_connect(server, use_tuple);
    if (cec) co_return;
    const std::string head =
        "POST /updates/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(kUpload) + "\r\n\r\n";
    co_await net::async_write(stream, net::buffer(head), use_tuple);
    net::steady_timer pace(executor);
    for (std::size_t sent = 0; sent < kUpload && !done; sent += piece.size()) {
      auto [wec, wn] = co_await net::async_write(stream, net::buffer(piece), use_tuple);
      if (wec) co_return;
      pace.expires_after(std::chrono::milliseconds(62));
      co_await pace.async_wait(use_tuple);
    }
    if (done) co_return;
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    co_await http::async_read(stream, buffer, answer, use_tuple);
  }
}

double percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(share * static_cast<double>(v.size())))];
}

struct MixedFigures {
  double ttft_p50 = 0, ttft_p99 = 0, lag_ms = 0;
  int failed = 0;
  std::uint64_t downloaded = 0;
};

int run_mixed(const Options& o) {
  const auto installer =
      std::filesystem::temp_directory_path() / fmt::format("bench-api-{}.installer", ::getpid());
  {
    std::ofstream out(installer, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kInstaller - 1));
    out.put('\0');
  }
  net::io_context loop;
  auto loop_work = net::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });
  net::thread_pool http_threads(2);
  net::thread_pool blocking(2);
  auto cluster = std::make_shared<bench::StubCluster>();
  Router router = api::control_api_router(
      bench::stub_ports(api::BlockingRunner(blocking.get_executor()), cluster,
                        std::make_shared<MemberAsk>(loop.get_executor()),
                        std::make_shared<MemberUpdates>(installer)),
      std::nullopt);
  router.layer(api::with_security_headers(), true);
  router.check_heads(api::api_auth_check(std::nullopt, cluster), true);
  auto started =
      HttpServer::start(http_threads.get_executor(),
                        tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), std::move(router));
  if (!started) {
    std::cerr << "bench-api: the server did not start: " << started.error().message << "\n";
    return 1;
  }
  auto server = std::move(*started);
  const tcp::endpoint at = server->local_endpoint();

  // One phase: rounds of questions on this thread; in the mixed one, the download and the upload
  // on a thread of their own, as other computers would send them. The lag watch keeps its own
  // state, since its last wait ends after the phase.
  auto phase = [&](bool mixed) {
    MixedFigures f;
    auto lag = std::make_shared<LagWatch>();
    net::co_spawn(loop, [lag]() -> net::awaitable<void> { co_await lag->run(); }, net::detached);
    std::vector<double> ttft;
    std::atomic<bool> done{false};
    net::io_context questions, others;
    const auto until = Clock::now() + std::chrono::seconds(o.mixed_seconds);
    net::co_spawn(
        questions,
        [&]() -> net::awaitable<void> {
          co_await ask_rounds(at, until, ttft, f.failed);
          done = true;
        },
        net::detached);
    if (mixed) {
      net::co_spawn(others, download(at, done, f.downloaded), net::detached);
      net::co_spawn(others, slow_upload(at, done), net::detached);
    }
    std::thread other_thread([&] { others.run(); });
    questions.run();
    other_thread.join();
    lag->stop = true;
    f.ttft_p50 = percentile(ttft, 0.5);
    f.ttft_p99 = percentile(ttft, 0.99);
    f.lag_ms = std::chrono::duration<double, std::milli>(lag->take()).count();
    return f;
  };
  const MixedFigures alone = phase(false);
  const MixedFigures mixed = phase(true);
  server->stop();
  http_threads.join();
  blocking.join();
  loop_work.reset();
  loop_thread.join();
  std::error_code ec;
  std::filesystem::remove(installer, ec);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::cout << fmt::format(
      "mixed load: {} questions at once, {} s each phase, HTTP on 2 threads, the member's loop on "
      "1\n"
      "  questions alone:        time to first token p50 {:.2f} ms  p99 {:.2f} ms  loop lag max "
      "{:.2f} ms\n"
      "  with download + upload: time to first token p50 {:.2f} ms  p99 {:.2f} ms  loop lag max "
      "{:.2f} ms"
      " (goal: under 50 ms)  ({:.0f} MiB downloaded)\n"
      "  ratios mixed/alone: ttft p50 {:.2f}  ttft p99 {:.2f}  loop lag {:.2f}\n",
      kQuestions, o.mixed_seconds, alone.ttft_p50, alone.ttft_p99, alone.lag_ms, mixed.ttft_p50,
      mixed.ttft_p99, mixed.lag_ms, static_cast<double>(mixed.downloaded) / (1 << 20),
      ratio(mixed.ttft_p50, alone.ttft_p50), ratio(mixed.ttft_p99, alone.ttft_p99),
      ratio(mixed.lag_ms, alone.lag_ms));
  return alone.failed + mixed.failed == 0 ? 0 : 1;
}

int parse_int(std::string_view s, int fallback) {
  int v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0 ? v : fallback;
}

int run(const Options& o) {
  net::io_context server_io(o.server_threads);
  auto started = HttpServer::start(server_io.get_executor(),
                                   tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
                                   make_bench_router(std::make_shared<BenchCluster>()));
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
      o.clients, o.server_threads, o.client_threads, wall, static_cast<double>(all.calls) / wall,
      all.percentile(0.5), all.percentile(0.99),
      std::chrono::duration<double, std::milli>(all.slowest).count(), all.failures, rss_start,
      rss_end);
  return all.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds")
      o.seconds = parse_int(value, o.seconds);
    else if (flag == "--clients")
      o.clients = parse_int(value, o.clients);
    else if (flag == "--server-threads")
      o.server_threads = parse_int(value, o.server_threads);
    else if (flag == "--client-threads")
      o.client_threads = parse_int(value, o.client_threads);
    else if (flag == "--mixed-seconds")
      o.mixed_seconds = parse_int(value, o.mixed_seconds);
    else {
      std::cerr << "bench-api: unknown option " << flag << "\n";
      return 2;
    }
  }
  const int plain = run(o);
  const int mixed = run_mixed(o);
  return plain != 0 ? plain : mixed;
}
