// The report task of the running service.
#include "tavrin/service/node/report_task.hpp"

#include <iostream>

#include "tavrin/common/time.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/node/sources.hpp"
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

namespace tavrin::service::node {
namespace asio = boost::asio;

namespace {

// The ring records of the heads in the table, built under its lock.
asio::awaitable<std::vector<report::Json>> ring_records(
    std::shared_ptr<NodeService> service, std::optional<consensus::state::Agreed> agreed,
    std::int64_t now_ms) {
  std::vector<report::Json> out;
  auto& heads = service->plans.pool_heads;
  // The guard stays held until the records are complete, so no ring enters or leaves the table
  // during the loop.
  auto guard = co_await heads.lock.lock();
  for (const auto& [ring, head] : heads.rings) {
    report::RingEntry entry;
    entry.ring = ring;
    entry.plan_version = head->plan_version;
    // A count below zero is raised to 0 before the cast; -1 would otherwise turn into 4294967295.
    entry.waiting = static_cast<std::uint32_t>(std::max(head->in_flight.load(), 0));
    entry.answers = head->speed.copy();
    out.push_back(report::ring_record(entry, agreed, now_ms));
  }
  co_return out;
}

// Waits for the same lock as ring_records, since the table may be changing.
asio::awaitable<bool> heads_rings(std::shared_ptr<NodeService> service) {
  auto& heads = service->plans.pool_heads;
  auto guard = co_await heads.lock.lock();
  co_return !heads.rings.empty();
}

}  // namespace

// None once the service is gone. The closures of a source hold the service strongly, so it cannot
// be destroyed until that source is dropped.
std::optional<report::ReportSource> report_source(const std::weak_ptr<NodeService>& weak) {
  auto service = weak.lock();
  if (!service) return std::nullopt;
  report::ReportSource source;
  source.data = service->device.data;
  source.cluster_key = service->identity.cluster_key;
  source.cluster = service->identity.cluster.cluster_id;
  source.self = service->id();
  // snapshot_sources hands out references into the service; the captured pointer keeps them valid
  // during the call.
  source.snapshot = [service] {
    return snapshot::cluster_snapshot(snapshot_sources(*service), now_unix_ms());
  };
  // Without Raft, agreed stays unset, as there is no consensus to ask.
  if (service->runs_raft())
    source.agreed = [service]() -> std::optional<consensus::state::Agreed> {
      return service->log.consensus->agreed();
    };
  source.ring_records = [service](const std::optional<consensus::state::Agreed>& agreed,
                                  std::int64_t now_ms) {
    return ring_records(service, agreed, now_ms);
  };
  source.heads_rings = [service] { return heads_rings(service); };
  return source;
}

// Only the weak pointer is kept here, and it is locked anew whenever a source is asked for.
// Between sources the task therefore does not hold the service back from ending.
asio::awaitable<void> report_task(std::weak_ptr<NodeService> service,
                                  report::ReportSettings settings) {
  auto running = report::run_report_task([service] { return report_source(service); },
                                         std::move(settings), std::cout);
  co_await std::move(running);
}

}  // namespace tavrin::service::node
