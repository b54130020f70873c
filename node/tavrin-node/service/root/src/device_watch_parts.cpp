// The device watches' parts, taken from the service's parts.
#include "tavrin/service/root/device_watch_parts.hpp"

#include <utility>

#include "tavrin/service/root/follower.hpp"
#include "tavrin/service/root/planning_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/state_follower_parts.hpp"

namespace tavrin::service::root {

// Bundles what the device's watches need from the service. The aliasing pointers and the two
// lambdas share the service's ownership, so a set of parts keeps the service alive while it is
// held. device_watch_source therefore keeps only a weak pointer and builds new parts at each call.
// device_watch_parts dereferences the consensus part and must be called only when the cluster log
// runs.
watches::DeviceWatchParts device_watch_parts(const std::shared_ptr<NodeService>& service) {
  return watches::DeviceWatchParts{
      .self = service->id(),
      .log = watches::cluster_plan_log(service->log.consensus->cluster_log),
      .board = service->plan_board(),
      .events = std::shared_ptr<status::EventChannel>(service, &service->events),
      .telemetry = std::shared_ptr<const Named<std::map<NodeId, v1::Telemetry>>>(
          service, &service->status.telemetry),
      .peers = service->peer_access(),
      .models = service->stores.models,
      .layer_ratios = service->planner->layer_ratios(),
      .output = service->output,
      .views = [service] { return planner::planning_views(planning_parts(service)); },
      .gossip_plan =
          [service](v1::PlacementPlan plan) {
            return gossip_cluster_plan(service, std::move(plan));
          }};
}

watches::DeviceWatchSource device_watch_source(std::weak_ptr<NodeService> service) {
  return [service]() -> std::optional<watches::DeviceWatchParts> {
    auto held = service.lock();
    // Covers both a service that is gone and one without the cluster log; the second test protects
    // the consensus dereference in device_watch_parts.
    if (!held || !held->runs_raft()) return std::nullopt;
    return device_watch_parts(held);
  };
}

watches::GpuWatchParts gpu_watch_parts(const std::shared_ptr<NodeService>& service) {
  return watches::GpuWatchParts{.follower = plan_follower(service),
                                .gpu_cap = service->gpu_watch->cap(),
                                .output = service->output};
}

// The run state is an aliasing pointer into the service's plans, so the caller may keep these
// parts without holding the service separately.
watches::EngineCoreParts engine_core_parts(const std::shared_ptr<NodeService>& service) {
  return watches::EngineCoreParts{
      .device = service->device_facts(),
      .run = std::shared_ptr<runs::RunState>(service, &service->plans.run),
      .output = service->output};
}

}  // namespace tavrin::service::root
