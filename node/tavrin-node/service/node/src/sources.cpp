// The cluster snapshot's sources in the running service.
#include "tavrin/service/node/sources.hpp"

#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

// The closures capture the service by reference, so the sources must not outlive it. The cluster
// id, this node's id and whether a cluster key is held are fixed now; the closures read their
// values when called.
snapshot::Sources snapshot_sources(NodeService& s) {
  snapshot::Sources src;
  auto& d = src.device;
  d.cluster_id = s.identity.cluster.cluster_id;
  d.this_node = s.id();
  d.holds_cluster_key = s.identity.cluster_key.has_value();
  d.name = [&s] { return cluster_name(s); };
  d.members = [&s] { return s.peers.members->list(); };
  d.relays = [&s] { return device::read_relays(*s.stores.store); };
  d.door_until_ms = [&s] { return s.device.door.until_ms->load(); };
  d.measured_ms = [&s] { return s.device.measured_ms.load(); };
  src.gossip.devices = [&s] { return s.status.devices.copy(); };
  src.gossip.telemetry = [&s] {
    std::vector<v1::Telemetry> out;
    s.status.telemetry.with([&](const auto& t) {
      // The node ids are dropped here; only the samples are passed on.
      for (const auto& [id, v] : t) out.push_back(v);
    });
    return out;
  };
  src.plans.current_plan = [&s] { return s.plans.current_view(); };
  src.plans.suggestion = [&s] { return s.plans.suggestion.copy(); };
  // Exactly one side is filled: the log's, or what a device without the log was told. The closures
  // below use consensus unchecked, which this test allows.
  if (s.log.consensus) {
    snapshot::LogSide log;
    log.agreed = [&s] { return s.log.consensus->agreed(); };
    // A plain pointer into the service, bound by the same lifetime as the references.
    log.requests = &s.people.requests;
    log.stale = [&s] { return s.log.consensus->cluster_log->stale(); };
    src.log = std::move(log);
  } else {
    src.phone.told = [&s] { return s.people.told.copy(); };
    src.phone.admin_view = [&s] { return s.people.admin_view.copy(); };
  }
  return src;
}

}  // namespace tavrin::service::node
