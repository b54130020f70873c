// The office API's TLS listener against the plain control API: 64 clients on loopback, each on a
// kept-alive connection of its own, ask for the model list ("/v1/models", a cheap route, so that
// the figure is the listener's) one request after another. The same model routes are served
// twice: behind the control API's guard over plain HTTP, and behind the office gate (a cluster key
// checked on every request) over the office TLS server. Printed: requests per second and latency
// percentiles (p50, p99) of each, and what TLS costs in throughput.
//
//   bench-office [--seconds N] [--clients C] [--server-threads S] [--client-threads T]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "stub_ports.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/model_router.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/service/ask/admission.hpp"
#include "tavrin/service/office/certificate.hpp"
#include "tavrin/service/office/listener.hpp"
#include "tavrin/service/office/tls_server.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace {

using namespace tavrin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = api::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as tuple elements instead of exceptions, so a client whose connection breaks
// can still hand over the samples it has gathered.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Both ends use this text: the clients send it as the bearer token, and run() stores its hash in
// the state the office gate reads.
constexpr std::string_view kKey = "tv-bench-key";

struct Options {
  int seconds = 20;
  int clients = 64;
  int server_threads = 4;
  int client_threads = 4;
};

// What one run measured.
struct Figures {
  // Completed requests inside the window divided by its measured length, not by the requested
  // seconds.
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  // Counts clients that gave up, not requests: a client stops at its first error.
  std::uint64_t failures = 0;
};

// State between measure() and its client coroutines. The two flags are polled without the lock;
// the samples and the failure count are written under it, and read without it only once the client
// threads have been joined.
struct Shared {
  std::atomic<bool> measuring{false}, done{false};
  std::mutex lock;
  std::vector<double> latencies_ms;
  std::uint64_t failures = 0;
};

// Works on any stream Beast can read and write, so the plain and the TLS clients run the same
// loop. Samples stay in a local vector and are merged once at the end, which keeps lock contention
// out of the measured window.
template <class Stream>
net::awaitable<void> ask_repeatedly(Stream& stream, Shared& shared) {
  // Declared outside the loop because a read may take in bytes past the end of one response; they
  // must still be there for the next read.
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/v1/models", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::authorization, "Bearer " + std::string(kKey));
  std::vector<double> mine;
  bool failed = false;
  // The flag is looked at between requests only, so a request already under way is finished first.
  while (!shared.done) {
    const auto start = Clock::now();
    auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
    http::response<http::string_body> response;
    auto [rec, rn] = co_await http::async_read(stream, buffer, response, use_tuple);
    // Anything but 200 counts as a failure too, so a refused key shows up as failed clients and
    // not as fast requests.
    if (wec || rec || response.result_int() != 200) {
      failed = true;
      break;
    }
    // A request belongs to the window in which it ends: one begun during warm-up but answered
    // after the flag is set is counted, with its full latency.
    if (shared.measuring)
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // No co_await follows while the lock is held, so the coroutine cannot be suspended or change
  // threads with it.
  std::lock_guard guard(shared.lock);
  shared.latencies_ms.insert(shared.latencies_ms.end(), mine.begin(), mine.end());
  if (failed) ++shared.failures;
}

net::awaitable<void> plain_client(tcp::endpoint at, Shared& shared) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  auto [ec] = co_await stream.async_connect(at, use_tuple);
  if (ec) {
    std::lock_guard guard(shared.lock);
    ++shared.failures;
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true));
  co_await ask_repeatedly(stream, shared);
}

net::awaitable<void> tls_client(tcp::endpoint at, net::ssl::context& tls, Shared& shared) {
  beast::ssl_stream<beast::tcp_stream> stream(co_await net::this_coro::executor, tls);
  auto [ec] = co_await beast::get_lowest_layer(stream).async_connect(at, use_tuple);
  // A failed connect is passed on as the handshake's result, so the handshake is skipped and the
  // one check below covers both steps.
  auto [hec] = ec ? std::tuple<boost::system::error_code>(ec)
                  : co_await stream.async_handshake(net::ssl::stream_base::client, use_tuple);
  if (hec) {
    std::lock_guard guard(shared.lock);
    ++shared.failures;
    co_return;
  }
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
  co_await ask_repeatedly(stream, shared);
}

// Calls `spawn` once per client and gives each coroutine a reference to the local `shared`. That
// reference holds because the threads are joined, with every client finished, before this function
// returns.
template <class Spawn>
Figures measure(const Options& o, Spawn spawn) {
  net::io_context client_io(o.client_threads);
  Shared shared;
  // Spawned before the threads start: client_io has no work guard, so run() would return at once
  // if it found nothing to do.
  for (int i = 0; i < o.clients; ++i) net::co_spawn(client_io, spawn(shared), net::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.client_threads; ++i) threads.emplace_back([&] { client_io.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: connections and handshakes done
  shared.measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  // The window closes before `done` is set, so the requests that finish while the clients wind
  // down are not sampled.
  shared.measuring = false;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  shared.done = true;
  for (auto& t : threads) t.join();
  Figures f;
  auto& l = shared.latencies_ms;
  // The percentiles below are picked by index and need sorted samples. With 1000 samples p50 is
  // element 500 and p99 element 990; with one sample both are element 0.
  std::sort(l.begin(), l.end());
  f.per_second = static_cast<double>(l.size()) / wall;
  if (!l.empty()) {
    f.p50_ms = l[l.size() / 2];
    f.p99_ms = l[std::min(l.size() - 1, l.size() * 99 / 100)];
  }
  f.failures = shared.failures;
  return f;
}

// Takes a whole, positive decimal number or keeps the fallback: "64x" leaves characters over, "0"
// and "-3" are not positive, and a value too big for int sets an error code.
int parse_int(std::string_view s, int fallback) {
  int v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0 ? v : fallback;
}

int run(const Options& o) {
  net::io_context server_io(o.server_threads);
  // Keeps the server threads inside run() even when no handler is pending, until the guard is
  // reset at the end.
  auto work = net::make_work_guard(server_io);
  // Both servers get their routes from this one stub, so the routes' own work is alike on both
  // sides.
  auto cluster = std::make_shared<bench::StubCluster>();
  const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);

  // The plain control API's way: the model routes behind its guard (this computer is let in).
  api::Router plain_routes = api::model_api_router(bench::stub_ports(cluster));
  plain_routes.layer(api::with_api_auth(std::nullopt, cluster), true);
  auto plain = api::HttpServer::start(server_io.get_executor(), loopback, std::move(plain_routes));

  // The office API's way: the same routes behind the office gate, on the office TLS server.
  test_support::TempFolder folder;
  auto certificate = service::office::office_certificate(folder.path);
  if (!plain || !certificate) {
    std::cerr << "bench-office: the servers did not start\n";
    return 1;
  }
  auto state = std::make_shared<consensus::state::Agreed>();
  state->members["bench"] = {};
  consensus::state::ApiKey key;
  key.owner = "bench";
  key.hash = service::ask::hash_api_key(kKey);
  state->keys["k1"] = key;
  // The lambda holds its own shared_ptr, and each call returns the same state object, filled in
  // above.
  auto gate = std::make_shared<service::office::OfficeGate>([state] { return state; });
  auto tls_config =
      service::office::office_tls_config(certificate->certificate_der, certificate->key_der);
  auto bound = api::HttpServer::listen(server_io.get_executor(), loopback);
  if (!tls_config || !bound) return 1;
  auto listener = service::office::serve_office_api(std::move(*bound), std::move(*tls_config),
                                                    {{"127.0.0.1"}, false});
  if (!listener) return 1;
  // Read before the listener is moved from below. Port 0 was asked for, so the real port is known
  // only after binding.
  const tcp::endpoint office_at = listener->local_endpoint();
  auto office = api::HttpServer::serve(
      server_io.get_executor(), office_at, std::move(*listener).into_source(),
      service::office::office_router(api::model_api_router(bench::stub_ports(cluster)), gate,
                                     service::office::office_certificate_pem(*certificate)));

  std::vector<std::thread> threads;
  for (int i = 0; i < o.server_threads; ++i) threads.emplace_back([&] { server_io.run(); });

  // The office certificate is the authority the clients are given, and verify_peer makes a
  // handshake fail when the server's certificate does not verify against it.
  net::ssl::context client_tls(net::ssl::context::tls_client);
  const std::string pem = service::office::office_certificate_pem(*certificate);
  client_tls.add_certificate_authority(net::buffer(pem));
  client_tls.set_verify_mode(net::ssl::verify_peer);

  const tcp::endpoint plain_at = (*plain)->local_endpoint();
  // The runs follow one another, so the two sets of clients never compete for the processor.
  const Figures p = measure(o, [&](Shared& s) { return plain_client(plain_at, s); });
  const Figures t = measure(o, [&](Shared& s) { return tls_client(office_at, client_tls, s); });

  (*plain)->stop();
  office->stop();
  // With the servers stopped, dropping the guard lets run() return once the remaining handlers are
  // done; joining before this would wait forever.
  work.reset();
  for (auto& th : threads) th.join();

  std::cout << fmt::format("clients {}  server threads {}  client threads {}  seconds {}\n",
                           o.clients, o.server_threads, o.client_threads, o.seconds);
  for (const auto& [name, f] :
       {std::pair{"plain control API", p}, std::pair{"office TLS listener", t}})
    std::cout << fmt::format(
        "{:<20} requests/s {:>9.0f}  p50 {:.2f} ms  p99 {:.2f} ms  failed clients {}\n", name,
        f.per_second, f.p50_ms, f.p99_ms, f.failures);
  // At 20000 requests per second plain and 15000 over TLS this prints 25.0%; a negative figure
  // means TLS was faster. The lower bounds avoid dividing by zero when the plain run has no
  // samples.
  std::cout << fmt::format("TLS costs {:.1f}% of the requests per second; p99 {:.2f}x\n",
                           100.0 * (1.0 - t.per_second / std::max(p.per_second, 1.0)),
                           t.p99_ms / std::max(p.p99_ms, 1e-9));
  // One failed client in either run makes the exit code 1, although the figures are still printed.
  return p.failures == 0 && t.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs of flag and value. A value that does not parse keeps the current
  // setting, so "--seconds 5 --seconds x" leaves 5.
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
    else {
      std::cerr << "bench-office: unknown option " << flag << "\n";
      return 2;
    }
  }
  return run(o);
}
