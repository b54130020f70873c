// The planner's handles, taken from the service's parts.
#include "tavrin/service/root/planning_parts.hpp"

#include <utility>

#include "parts_source.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// Gathers what planning and replanning read from the service, with the replanner's parts wrapping
// a full set of the planner's. Pointers to the status tables, the owners and the events share the
// service's ownership, so a held set keeps the service alive. The two sources hold it weakly
// instead, for work that may outlive it.
planner::PlanningParts planning_parts(const std::shared_ptr<NodeService>& service) {
  return planner::PlanningParts{
      .self = service->id(),
      .log = service->log_access(),
      .cluster_log = service->log.consensus ? service->log.consensus->cluster_log : nullptr,
      .board = service->plan_board(),
      .members = service->peers.members,
      .models = service->stores.models,
      .devices = std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(
          service, &service->status.devices),
      .telemetry = std::shared_ptr<const Named<std::map<NodeId, v1::Telemetry>>>(
          service, &service->status.telemetry),
      .links = std::shared_ptr<const Named<std::map<NodeId, status::MeasuredLink>>>(
          service, &service->status.links),
      .owners = std::shared_ptr<const anchor::Owners>(service, &service->anchor->owners()),
      .layer_ratios = service->planner->layer_ratios()};
}

// Adds to the planning handles what replanning needs beyond them: the suggestion, the counts of
// asking, the events and the output. Both sets come from the same service, so they describe the
// same node.
planner::ReplannerParts replanner_parts(const std::shared_ptr<NodeService>& service) {
  return planner::ReplannerParts{
      .planning = planning_parts(service),
      .suggestion = service->planner->suggestion(),
      .asking = service->asking->counts(),
      .events = std::shared_ptr<status::EventChannel>(service, &service->events),
      .output = service->output};
}

planner::PlanningSource planning_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), planning_parts);
}

// Each call rebuilds the nested planning handles too, so a caller should keep one result for a
// whole pass.
planner::ReplannerSource replanner_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), replanner_parts);
}

}  // namespace tavrin::service::root
