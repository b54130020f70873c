// CPU time that gossip costs one member of a cluster when every member broadcasts one signed
// ~2 KB message a second (the telemetry rate) and checks the Ed25519 signature of every message it
// receives: 3 members, and 32 members simulated in this process (32 endpoints on loopback, all on
// one thread). The signing and checking stand for the cost of the gossip envelope; a third run
// leaves them out, so that the transport's share shows on its own.
// Counters: cpu_per_member = process CPU seconds / wall seconds / members (0.01 is 1% of one core),
// vs_3_members = that figure over the 3-member one, received_per_member_s = messages checked,
// delivered_share = messages checked over those due from the window's broadcasts.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/run.hpp"

using namespace tavrin;
using namespace tavrin::network;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kContext = "tavrin/v1/gossip";
constexpr std::size_t kMessageSize = 2048;
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 15s;

// Sender id, time, payload, signature: the shape and size of a signed gossip message.
constexpr std::size_t kPayloadSize = kMessageSize - 32 - 8 - 64;

Bytes signed_bytes(std::uint64_t unix_ms, std::span<const std::uint8_t> payload) {
  Bytes b(kContext.begin(), kContext.end());
  b.resize(b.size() + 8);
  boost::endian::store_little_u64(b.data() + kContext.size(), unix_ms);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes envelope(const NodeKey& key, std::uint64_t unix_ms, std::span<const std::uint8_t> payload,
               bool sign) {
  std::array<std::uint8_t, 64> signature{};
  if (sign) signature = key.sign(signed_bytes(unix_ms, payload));
  Bytes m(key.id().bytes.begin(), key.id().bytes.end());
  m.resize(m.size() + 8);
  boost::endian::store_little_u64(m.data() + 32, unix_ms);
  m.insert(m.end(), payload.begin(), payload.end());
  m.insert(m.end(), signature.begin(), signature.end());
  return m;
}

bool check(const Bytes& m, bool verify) {
  if (m.size() != kMessageSize) return false;
  if (!verify) return true;
  NodeId sender;
  std::copy_n(m.begin(), 32, sender.bytes.begin());
  const auto unix_ms = boost::endian::load_little_u64(m.data() + 32);
  std::span<const std::uint8_t> payload(m.data() + 40, kPayloadSize);
  return verify_signature(sender, signed_bytes(unix_ms, payload), std::span(m).last(64));
}

struct Member {
  NodeKey key = NodeKey::generate();
  std::shared_ptr<Endpoint> endpoint;
  std::unique_ptr<Router> router;
  std::shared_ptr<Gossip> gossip;
  GossipSubscription sub;
  std::size_t up = 0;
  std::uint64_t checked = 0, bad = 0, sent = 0;
};

Task<void> read_events(Member& m, bool crypto) {
  for (;;) {
    auto e = co_await m.sub.receiver->next();
    if (!e) co_return;
    if (std::holds_alternative<gossip_event::NeighbourUp>(*e)) ++m.up;
    if (std::holds_alternative<gossip_event::NeighbourDown>(*e)) --m.up;
    if (auto* r = std::get_if<gossip_event::Received>(&*e))
      (check(r->content, crypto) ? m.checked : m.bad) += 1;
  }
}

// One signed message a second from `first` on.
Task<void> publish(Member& m, std::chrono::steady_clock::time_point first, bool crypto) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Bytes payload(kPayloadSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  for (int k = 0;; ++k) {
    timer.expires_at(first + k * 1s);
    co_await timer.async_wait(asio::use_awaitable);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    payload[0] = static_cast<std::uint8_t>(k);
    if (co_await m.sub.sender->broadcast(
            envelope(m.key, static_cast<std::uint64_t>(ms.count()), payload, crypto)))
      ++m.sent;
  }
}

struct Figures {
  double cpu_seconds = 0, wall_seconds = 0;
  std::uint64_t checked = 0, bad = 0, sent = 0;
};

Task<void> run_cluster(std::size_t n, bool crypto, Figures& out) {
  auto ex = co_await asio::this_coro::executor;
  auto book = std::make_shared<AddressBook>();
  std::vector<Member> members(n);
  for (auto& m : members) {
    auto listen = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = Endpoint::bind(ex, EndpointConfig{m.key, listen, {}, book, {}, {}, nullptr});
    if (!ep) throw std::runtime_error(ep.error().message);
    m.endpoint = *ep;
    book->set(NodeAddr{m.key.id(), {m.endpoint->local_addr()}, {}});
    m.gossip = Gossip::create(m.endpoint);
    m.router = std::make_unique<Router>(m.endpoint);
    m.router->add(std::string(kAlpnGossip), m.gossip);
    m.router->spawn();
  }
  TopicId topic{};
  topic.fill(7);
  TaskGroup tasks(ex, log_unless_cancelled);
  for (auto& m : members) {
    std::vector<NodeId> others;
    for (auto& o : members) others.push_back(o.key.id());
    auto sub = m.gossip->subscribe(topic, others);
    if (!sub) throw std::runtime_error(sub.error().message);
    m.sub = *sub;
    tasks.spawn(read_events(m, crypto));
  }
  auto meshed = [&] {
    return std::all_of(members.begin(), members.end(), [&](auto& m) { return m.up == n - 1; });
  };
  for (auto limit = std::chrono::steady_clock::now() + 60s; !meshed();) {
    if (std::chrono::steady_clock::now() > limit)
      throw std::runtime_error("the members did not all meet in 60 s");
    co_await sleep_for(100ms);
  }
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i)
    tasks.spawn(publish(members[i], start + i * 1000ms / n, crypto));
  co_await sleep_for(kWarmUp);

  std::uint64_t checked0 = 0, bad0 = 0, sent0 = 0;
  for (auto& m : members) checked0 += m.checked, bad0 += m.bad, sent0 += m.sent;
  const std::clock_t cpu0 = std::clock();
  const auto wall0 = std::chrono::steady_clock::now();
  co_await sleep_for(kMeasured);
  const std::clock_t cpu1 = std::clock();
  const auto wall1 = std::chrono::steady_clock::now();
  for (auto& m : members) out.checked += m.checked, out.bad += m.bad, out.sent += m.sent;
  out.checked -= checked0;
  out.bad -= bad0;
  out.sent -= sent0;
  out.cpu_seconds = static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC;
  out.wall_seconds = std::chrono::duration<double>(wall1 - wall0).count();

  tasks.cancel();
  for (auto& m : members) co_await m.router->shutdown();
  co_await tasks.close();
}

double g_three_members = 0;

void BM_GossipCpuPerMember(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool crypto = state.range(1) != 0;
  Figures f;
  for (auto _ : state) {
    // The loop runs freely (not one handler at a time) and stops when the run has ended.
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, run_cluster(n, crypto, f), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
    }
    state.SetIterationTime(f.wall_seconds);
  }
  const double per_member = f.cpu_seconds / f.wall_seconds / static_cast<double>(n);
  if (n == 3 && crypto) g_three_members = per_member;
  state.counters["cpu_per_member"] = per_member;
  state.counters["percent_of_core"] = per_member * 100;
  if (g_three_members > 0) state.counters["vs_3_members"] = per_member / g_three_members;
  state.counters["received_per_member_s"] =
      static_cast<double>(f.checked) / f.wall_seconds / static_cast<double>(n);
  state.counters["failed_checks"] = static_cast<double>(f.bad);
  // Messages checked over those due from the broadcasts of the same window (about 1).
  state.counters["delivered_share"] =
      static_cast<double>(f.checked) / std::max(1.0, static_cast<double>(f.sent * (n - 1)));
}

}  // namespace

// Second argument 0: no signing or checking, to tell the layer's and the transport's share.
BENCHMARK(BM_GossipCpuPerMember)
    ->Args({3, 1})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
