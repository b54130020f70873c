// The prober of one member: connect over "tavrin/probe/1", ping on every tick, measure the
// bandwidth when the last measurement is old or the link kind changed, write the member's sample.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>

#include "tavrin/network/probe.hpp"
#include "tavrin/service/links/link_kind.hpp"
#include "tavrin/service/links/links.hpp"

namespace tavrin::service::links {
namespace asio = boost::asio;
using namespace std::chrono_literals;

ProbeTimings probe_timings(std::chrono::milliseconds interval) {
  const auto p = std::max<std::chrono::milliseconds>(interval, 2s);
  return ProbeTimings{p, 2 * p, 5 * p, p};
}

std::uint64_t next_probe_size(std::uint64_t size, std::chrono::microseconds took) {
  if (took < 200ms) return std::min(size * 4, kLargestProbeSize);
  if (took > 1s) return std::max(size / 2, kSmallestProbeSize);
  return size;
}

bool bandwidth_kept(std::optional<SteadyTime> measured, v1::LinkKind measured_kind, SteadyTime now,
                    v1::LinkKind kind) {
  return measured &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *measured) <= kBandwidthKept &&
         kind == measured_kind;
}

float rtt_milliseconds(std::chrono::nanoseconds round_trip) {
  const auto count = round_trip.count() < 0 ? 0 : round_trip.count();
  const float seconds = static_cast<float>(count / 1'000'000'000) +
                        static_cast<float>(count % 1'000'000'000) / 1'000'000'000.0f;
  return seconds * 1000.0f;
}

namespace {

// The timer's branch of a race against a time limit.
asio::awaitable<void> time_limit(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<network::Connection>> connect_probe(
    std::shared_ptr<network::Endpoint> endpoint, NodeId member) {
  co_return co_await endpoint->connect(network::NodeAddr{member, {}, {}},
                                       std::string(network::kAlpnProbe));
}

// A connection to the member within the limit.
asio::awaitable<Result<network::Connection>> connect_within(
    std::shared_ptr<network::Endpoint> endpoint, NodeId member, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (connect_probe(std::move(endpoint), member) || time_limit(limit));
  if (r.index() == 1) co_return fail(ErrorKind::TimedOut, "no connection within the time limit");
  co_return std::move(std::get<0>(r));
}

// Waits until `at` (at once when it has passed); a cancelled wait ends the task.
asio::awaitable<void> wait_until(asio::steady_timer& timer, SteadyTime at) {
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

// The bandwidth measurement a prober carries from tick to tick.
struct Bandwidth {
  std::uint64_t size = kFirstProbeSize;
  float mbps = 0;
  std::optional<SteadyTime> at;
  v1::LinkKind kind = v1::LINK_KIND_UNSPECIFIED;
};

}  // namespace

asio::awaitable<void> run_prober(LinkParts parts, NodeId member,
                                 std::shared_ptr<std::atomic<bool>> retired) {
  if (!parts.endpoint) co_return;
  const ProbeTimings times = probe_timings(parts.interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Bandwidth bandwidth;
  for (;;) {
    auto connection = co_await connect_within(parts.endpoint, member, times.connect_timeout);
    if (!connection) {
      spdlog::debug("probe of {}: {}", member.short_text(), connection.error().message);
      co_await wait_until(timer, std::chrono::steady_clock::now() + times.retry_wait);
      continue;
    }
    // Ticks that a slow ping or probe made late come at once, one after another.
    for (auto next = std::chrono::steady_clock::now();; next += parts.interval) {
      co_await wait_until(timer, next);
      auto ping = co_await network::send_ping(*connection, times.ping_timeout);
      if (!ping) {
        spdlog::debug("ping of {}: {}", member.short_text(), ping.error().message);
        connection->close(0, kProbingAgain);
        break;
      }
      const v1::LinkKind kind = link_kind(*connection, parts.endpoint->local_addr());
      const auto now = std::chrono::steady_clock::now();
      if (!bandwidth_kept(bandwidth.at, bandwidth.kind, now, kind)) {
        // A failed probe keeps the last bandwidth and the size; it is tried again after the
        // kept time, or when the kind changes.
        auto probe =
            co_await network::send_probe(*connection, bandwidth.size, kBandwidthProbeTimeout);
        if (probe) {
          bandwidth.mbps = static_cast<float>(probe->rate_mbps);
          bandwidth.size = next_probe_size(bandwidth.size, probe->duration);
        } else {
          spdlog::debug("bandwidth probe of {}: {}", member.short_text(), probe.error().message);
        }
        bandwidth.at = now;
        bandwidth.kind = kind;
      }
      auto views = parts.views.lock();
      if (!views) co_return;
      v1::LinkSample sample;
      sample.peer = v1::NodeId{Bytes(member.bytes.begin(), member.bytes.end())};
      sample.kind = kind;
      sample.rtt_ms = rtt_milliseconds(*ping);
      sample.bandwidth_mbps = bandwidth.mbps;
      views->links.with([&](auto& links) {
        // A member the supervisor let go keeps no sample, even from a ping that was under way.
        if (retired && retired->load()) return;
        links[member] = status::MeasuredLink{std::move(sample), std::chrono::steady_clock::now()};
      });
    }
  }
}

}  // namespace tavrin::service::links
