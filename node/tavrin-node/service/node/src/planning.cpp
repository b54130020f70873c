// The planner run on this device's service: copies of its views, and one planning pass.
#include "tavrin/service/node/planning.hpp"

#include "tavrin/common/time.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

planner::PlanningViews planning_views(const NodeService& service) {
  planner::PlanningViews views;
  views.self = service.id();
  if (service.peers.members) views.members = service.peers.members->list();
  views.devices = service.status.devices.copy();
  views.telemetry = service.status.telemetry.copy();
  service.status.links.with([&](const auto& links) {
    for (const auto& [id, link] : links) views.links[id] = link.sample;
  });
  views.current = service.plans.current_view();
  if (service.log.consensus) {
    const auto agreed = service.log.consensus->cluster_log->agreed();
    views.has_agreed = true;
    for (const auto& [id, token] : agreed->members) views.agreed_members.insert(id);
    views.probation = agreed->probation;
    views.anchors = agreed->anchors;
  }
  views.owners = service.organization.owners;
  views.now_ms = now_unix_ms();
  return views;
}

Result<planner::BuiltPlan> plan_model_run(NodeService& service, const store::WindowedModel& model,
                                          const planner::PlanRequest& request) {
  const auto views = planning_views(service);
  return planner::build_plan(views, service.plans.layer_ratios, model, request);
}

}  // namespace tavrin::service::node
