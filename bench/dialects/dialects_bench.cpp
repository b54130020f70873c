// What the OpenAI-style route adds to an answer: the same question asked, one after another, as a
// server stream of the control API's `Ask` procedure and as a streamed "/v1/chat/completions",
// against one server whose backend answers every question with the same paced pieces (the first
// after --first-ms, then one every --pace-ms). Printed for each route: the median time to the
// first piece and the median time per further piece, and the dialect's difference to `Ask`: the
// milliseconds it adds to the first piece and the ratio of its time per piece. With --busy N the
// measurement runs while N threads keep processors busy, as the owner's work would.
//
//   bench-dialects [--rounds N] [--pieces P] [--first-ms F] [--pace-ms T] [--busy N]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "stub_ports.hpp"
#include "tavrin/api/connect.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/ports.hpp"
#include "tavrin/api/server.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::api;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 200;
  int pieces = 32;
  int first_ms = 20;
  int pace_ms = 5;
  int busy = 0;
};

// A cluster that runs the model "bench".
class BenchCluster final : public bench::StubCluster {
 public:
  Later<v1::GetClusterResponse> get_cluster() override {
    v1::GetClusterResponse r;
    auto& plan = r.cluster.ensure().plans.emplace_back();
    plan.version = 1;
    plan.model.ensure().name = "bench";
    plan.stages.emplace_back();
    co_return r;
  }
};

// Questions answered with paced pieces "tok0 ", "tok1 ", ...
class PacedAsk final : public AskPort {
 public:
  explicit PacedAsk(const Options& o) : options_(o) {}

  net::awaitable<AskStream> ask(v1::AskRequest) override {
    auto executor = co_await net::this_coro::executor;
    auto [sender, stream] = StepChannel<v1::AskResponse>::make(executor);
    net::co_spawn(executor, pace(std::move(sender), options_), net::detached);
    co_return std::move(stream);
  }

 private:
  static net::awaitable<void> pace(StepChannel<v1::AskResponse>::Sender sender, Options o) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (int i = 0; i < o.pieces; ++i) {
      timer.expires_after(std::chrono::milliseconds(i == 0 ? o.first_ms : o.pace_ms));
      co_await timer.async_wait(net::use_awaitable);
      v1::AskResponse step;
      step.set_piece(fmt::format("tok{} ", i));
      if (!sender.send(std::move(step))) co_return;
    }
    v1::AskResponse last;
    auto& done = last.set_done();
    done.prompt_tokens = 10;
    done.generated_tokens = static_cast<std::uint32_t>(o.pieces);
    sender.send(std::move(last));
  }
  Options options_;
};

struct Timing {
  double first_ms = 0;
  double per_piece_ms = 0;
  bool ok = false;
};

// One streamed request on a connection of its own: the time until the first piece's text arrives
// and the time per piece after it, until the last piece's text.
Timing time_request(const tcp::endpoint& server, const std::string& request, int pieces) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(server);
  socket.set_option(tcp::no_delay(true));
  const std::string first = "tok0 ";
  const std::string last = fmt::format("tok{} ", pieces - 1);
  const auto start = Clock::now();
  net::write(socket, net::buffer(request));
  std::string got;
  std::optional<Clock::time_point> first_at, last_at;
  std::array<char, 16384> buffer{};
  boost::system::error_code ec;
  while (!last_at) {
    const std::size_t n = socket.read_some(net::buffer(buffer), ec);
    if (ec) break;
    got.append(buffer.data(), n);
    const auto now = Clock::now();
    if (!first_at && got.find(first) != std::string::npos) first_at = now;
    if (first_at && got.find(last) != std::string::npos) last_at = now;
  }
  Timing t;
  if (!first_at || !last_at) return t;
  t.first_ms = std::chrono::duration<double, std::milli>(*first_at - start).count();
  t.per_piece_ms =
      std::chrono::duration<double, std::milli>(*last_at - *first_at).count() / (pieces - 1);
  t.ok = true;
  return t;
}

std::string connect_ask_request() {
  v1::AskRequest question;
  question.prompt = "hello";
  const Bytes message = question.encode_to_bytes();
  std::string body(5, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i)
    body[static_cast<std::size_t>(1 + i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  body.append(message.begin(), message.end());
  return fmt::format(
      "POST /tavrin.v1.ClusterService/Ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/connect+proto\r\n"
      "Connect-Protocol-Version: 1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

std::string chat_request() {
  const std::string body =
      R"({"model":"bench","messages":[{"role":"user","content":"hello"}],"stream":true})";
  return fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int parse_int(std::string_view s, int fallback) {
  int v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0 ? v : fallback;
}

int run(const Options& o) {
  net::io_context server_io(2);
  auto cluster = std::make_shared<BenchCluster>();
  Router router =
      control_api_router(bench::stub_ports(cluster, std::make_shared<PacedAsk>(o)), std::nullopt);
  router.layer(with_api_auth(std::nullopt, cluster), true);
  auto started =
      HttpServer::start(server_io.get_executor(),
                        tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), std::move(router));
  if (!started) {
    std::cerr << "bench-dialects: the server did not start: " << started.error().message << "\n";
    return 1;
  }
  auto server = std::move(*started);
  auto work = net::make_work_guard(server_io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });

  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < o.busy; ++i)
    busy.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!stop_busy.load(std::memory_order_relaxed)) x = x + 1;
    });

  const auto endpoint = server->local_endpoint();
  const std::string ask = connect_ask_request(), chat = chat_request();
  std::vector<double> ask_first, ask_piece, chat_first, chat_piece;
  int failed = 0;
  for (int r = 0; r < o.rounds; ++r) {
    // Alternating, so that both routes meet the same conditions.
    for (int which = 0; which < 2; ++which) {
      const bool dialect = (which == 0) == (r % 2 == 0);
      const Timing t = time_request(endpoint, dialect ? chat : ask, o.pieces);
      if (!t.ok) {
        ++failed;
        continue;
      }
      (dialect ? chat_first : ask_first).push_back(t.first_ms);
      (dialect ? chat_piece : ask_piece).push_back(t.per_piece_ms);
    }
  }
  stop_busy = true;
  for (auto& t : busy) t.join();
  server->stop();
  work.reset();
  for (auto& t : threads) t.join();

  const double af = median(ask_first), ap = median(ask_piece), cf = median(chat_first),
               cp = median(chat_piece);
  std::cout << fmt::format(
      "rounds {}  pieces {}  first piece after {} ms, then one every {} ms  busy threads {}\n"
      "Ask (Connect stream)           first piece {:.3f} ms   per piece {:.4f} ms\n"
      "/v1/chat/completions (SSE)     first piece {:.3f} ms   per piece {:.4f} ms\n"
      "the dialect adds {:+.3f} ms to the first piece; its time per piece is {:.4f} of Ask's\n"
      "failed requests {}\n",
      o.rounds, o.pieces, o.first_ms, o.pace_ms, o.busy, af, ap, cf, cp, cf - af,
      ap > 0 ? cp / ap : 0.0, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--rounds")
      o.rounds = std::max(1, parse_int(value, o.rounds));
    else if (flag == "--pieces")
      o.pieces = std::max(2, parse_int(value, o.pieces));
    else if (flag == "--first-ms")
      o.first_ms = parse_int(value, o.first_ms);
    else if (flag == "--pace-ms")
      o.pace_ms = parse_int(value, o.pace_ms);
    else if (flag == "--busy")
      o.busy = parse_int(value, o.busy);
    else {
      std::cerr << "bench-dialects: unknown option " << flag << "\n";
      return 2;
    }
  }
  return run(o);
}
