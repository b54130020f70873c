// The cluster snapshot's sources in the running service.
#include "tavrin/service/root/sources.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// Gathers what a cluster snapshot reads: a few values copied at once, and callbacks that read the
// service when the snapshot asks. Several callbacks capture `s` by reference, so the service must
// outlive the returned sources. A node that runs Raft fills the log side; any other fills the
// phone side from what its people part was told.
snapshot::Sources snapshot_sources(NodeService& s) {
  snapshot::Sources src;
  auto& d = src.device;
  d.cluster_id = s.identity.cluster.cluster_id;
  d.this_node = s.id();
  d.holds_cluster_key = s.identity.cluster_key.has_value();
  d.name = [&s] { return cluster_name(s); };
  d.members = [members = s.peer_access().members()] { return members->list(); };
  d.relays = [&s] { return device::read_relays(*s.stores.store); };
  d.door_until_ms = [&s] { return s.device.door.until_ms->load(); };
  d.measured_ms = [measured = s.remeasure->measured_ms()] { return measured->load(); };
  src.gossip.devices = [&s] { return s.status.devices.copy(); };
  src.gossip.telemetry = [&s] {
    std::vector<v1::Telemetry> out;
    // Values are copied out inside the callback, so the result holds no reference into the table;
    // the ids are dropped.
    s.status.telemetry.with([&](const auto& t) {
      for (const auto& [id, v] : t) out.push_back(v);
    });
    return out;
  };
  src.plans.current_plan = [board = s.plan_board()] { return board.current(); };
  src.plans.suggestion = [planner = s.planner] { return planner->current_suggestion(); };
  if (s.runs_raft()) {
    snapshot::LogSide log;
    log.agreed = [access = s.log_access()] { return *access.agreed(); };
    // A plain pointer into the people part, which must therefore outlive this log side.
    log.requests = &s.people->requests();
    log.stale = [access = s.log_access()] { return access.stale(); };
    src.log = std::move(log);
  } else {
    src.phone.told = [people = s.people] { return people->told().copy(); };
    src.phone.admin_view = [people = s.people] { return people->admin_view().copy(); };
  }
  return src;
}

}  // namespace tavrin::service::root
