#pragma once
// Link measurement: the supervisor keeps one prober per member; each prober holds a connection
// over "tavrin/probe/1", pings it on every tick, measures the bandwidth now and then and writes
// the member's sample into the links table. The supervisor drops the probers and samples of
// members that left and asks the gossip layer to join members that answer probes but whose
// telemetry does not arrive. The local sightings task stores the direct addresses at which
// members were seen on the local network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/telemetry.hpp"

#include "tavrin/device/state_store.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::links {

using SteadyTime = std::chrono::steady_clock::time_point;

// What link measurement and the local sightings work on; the service builds it from its parts.
struct LinkParts {
  NodeId self;
  // The members' telemetry and the links table; the tasks end once the service is gone.
  std::weak_ptr<status::StatusPart> views;
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<network::Endpoint> endpoint;
  // The members' gossip topic's sending half, read when a rejoin is due; null: not subscribed,
  // and no rejoin is asked.
  std::function<std::shared_ptr<network::GossipSender>()> sender;
  std::shared_ptr<device::StateStore> store;
  std::shared_ptr<network::LocalDiscovery> discovery;  // null when local discovery does not run
  std::chrono::milliseconds interval{1000};
};

// The prober's times for an interval: the base period P = max(interval, 2 s), a connect time-out
// of 2P, a wait of 5P after a failed connection and a ping time-out of P.
struct ProbeTimings {
  std::chrono::milliseconds period;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds retry_wait;
  std::chrono::milliseconds ping_timeout;
};
ProbeTimings probe_timings(std::chrono::milliseconds interval);

inline constexpr std::uint64_t kFirstProbeSize = 1'048'576;
inline constexpr std::uint64_t kLargestProbeSize = 67'108'864;
inline constexpr std::uint64_t kSmallestProbeSize = 262'144;
inline constexpr std::chrono::milliseconds kBandwidthProbeTimeout{10'000};
// A bandwidth measured at most this many whole seconds ago is kept while the link kind stays.
inline constexpr std::chrono::seconds kBandwidthKept{59};
inline constexpr std::string_view kProbingAgain = "probing again";

// The next probe size after a probe of `size` bytes took `took`: four times as large (at most
// 64 MiB) under 0.2 s, half (at least 256 KiB) over 1 s, else the same.
std::uint64_t next_probe_size(std::uint64_t size, std::chrono::microseconds took);

// Whether the last bandwidth still stands: measured at most 59 whole seconds ago over a link of
// the same kind. Otherwise the tick runs a bandwidth probe.
bool bandwidth_kept(std::optional<SteadyTime> measured, v1::LinkKind measured_kind, SteadyTime now,
                    v1::LinkKind kind);

// A round trip in milliseconds as single precision: (nanoseconds / 10^9 + seconds) * 1000.
float rtt_milliseconds(std::chrono::nanoseconds round_trip);

// Rejoins are asked for members whose link is younger than 5 x interval + 2 s, whose telemetry
// is missing or more than 10 s old, at most once every 15 s per member.
inline constexpr std::int64_t kStaleTelemetryMs = 10'000;
inline constexpr std::chrono::seconds kRejoinSpacing{15};
std::chrono::milliseconds fresh_link_age(std::chrono::milliseconds interval);

// The peers to ask the gossip layer to join now, in the order of `peers`.
std::vector<NodeId> rejoin_list(const std::vector<NodeId>& peers,
                                const std::map<NodeId, v1::Telemetry>& telemetry,
                                const std::map<NodeId, status::MeasuredLink>& links,
                                const std::map<NodeId, SteadyTime>& rejoined, SteadyTime now,
                                std::int64_t now_unix_ms, std::chrono::milliseconds interval);

// The supervisor's state and one pass of it; run_link_supervisor runs a pass on every tick.
class LinkSupervisor {
 public:
  explicit LinkSupervisor(LinkParts parts);
  ~LinkSupervisor();
  LinkSupervisor(const LinkSupervisor&) = delete;
  LinkSupervisor& operator=(const LinkSupervisor&) = delete;

  // Drops the probers and samples of members that left, asks for the rejoins that are due and
  // starts a prober for every new peer.
  boost::asio::awaitable<void> pass();
  // The members that have a prober now.
  std::vector<NodeId> probed() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Never ends while the service runs (it ends when the service is gone); aborting it aborts the
// probers.
boost::asio::awaitable<void> run_link_supervisor(LinkParts parts);

// Measures the link to one member until it is aborted. `retired` set means the supervisor let
// the member go: nothing more is written for it.
boost::asio::awaitable<void> run_prober(LinkParts parts, NodeId member,
                                        std::shared_ptr<std::atomic<bool>> retired = nullptr);

// Stores the direct addresses of the members that local discovery announces; ends when its event
// stream ends (or at once without discovery).
boost::asio::awaitable<void> run_local_sightings(LinkParts parts);

}  // namespace tavrin::service::links
