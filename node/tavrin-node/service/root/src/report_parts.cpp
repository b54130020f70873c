// The report's source, taken from the service's parts.
#include "tavrin/service/root/report_parts.hpp"

#include <algorithm>

#include "tavrin/common/time.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/sources.hpp"
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

namespace tavrin::service::root {
namespace asio = boost::asio;

namespace {

// The entries of the heads in the table, read under its lock.
asio::awaitable<std::vector<report::RingEntry>> ring_entries(std::shared_ptr<NodeService> service) {
  std::vector<report::RingEntry> out;
  auto& heads = service->plans.pool_heads;
  // The guard lives until the coroutine returns, so the table cannot change under the loop by way
  // of its lock. Nothing in the loop waits while it is held.
  auto guard = co_await heads.lock.lock();
  for (const auto& [ring, head] : heads.rings) {
    report::RingEntry entry;
    entry.ring = ring;
    entry.plan_version = head->plan_version;
    // The counter is signed, and the clamp comes before the cast: -1 gives 0, where a bare cast
    // would give 4294967295.
    entry.waiting = static_cast<std::uint32_t>(std::max(head->in_flight.load(), 0));
    entry.answers = head->speed.copy();
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace

// Turns a weak handle into a source that holds the service strongly: its callbacks capture the
// shared pointer, so the service stays alive until the source is dropped. Gives none when the
// service is already gone.
std::optional<report::ReportSource> report_source(const std::weak_ptr<NodeService>& weak) {
  auto service = weak.lock();
  if (!service) return std::nullopt;
  report::ReportSource source;
  source.data = service->device.data;
  source.cluster_key = service->identity.cluster_key;
  source.cluster = service->identity.cluster.cluster_id;
  source.self = service->id();
  source.snapshot = [service] {
    return snapshot::cluster_snapshot(snapshot_sources(*service), now_unix_ms());
  };
  // Set only with Raft, because the callback dereferences the consensus without a check of its
  // own.
  if (service->runs_raft())
    source.agreed = [service]() -> std::optional<consensus::state::Agreed> {
      return service->log.consensus->agreed();
    };
  report::read_rings_from(source, [service] { return ring_entries(service); });
  return source;
}

// The stored callback captures the weak pointer, so these parts do not keep the service alive
// through it; each call tries the lock again and builds a new source.
report::ReportParts report_parts(const std::shared_ptr<NodeService>& service) {
  std::weak_ptr<NodeService> weak = service;
  return report::ReportParts{.source = [weak] { return report_source(weak); },
                             .output = service->output};
}

}  // namespace tavrin::service::root
