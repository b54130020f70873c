#include "tavrin/service/node/planning.hpp"

#include "on_pool.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

planner::PlanningViews planning_views(const NodeService& service) {
  planner::PlanningViews views;
  views.self = service.id();
  if (service.runs_raft()) {
    const consensus::state::Agreed agreed = service.log.consensus->agreed();
    views.has_agreed = true;
    for (const auto& [member, token] : agreed.members) views.agreed_members.insert(member);
    views.probation = agreed.probation;
    views.anchors = agreed.anchors;
  }
  // The ring's running average of tokens per engine call; the throughput objective weighs the
  // extra conversations of a step by it.
  views.step_scale = ring::step_counters().tokens_per_call.load();
  views.devices = service.status.devices.copy();
  views.telemetry = service.status.telemetry.copy();
  views.links = service.status.links.with([](const auto& links) {
    std::map<NodeId, v1::LinkSample> samples;
    for (const auto& [peer, measured] : links) samples.emplace(peer, measured.sample);
    return samples;
  });
  views.now_ms = now_unix_ms();
  views.current = service.plans.current_view();
  if (service.peers.members) views.members = service.peers.members->list();
  views.owners = service.organization.owners.copy();
  return views;
}

Result<planner::BuiltPlan> plan_model_run(NodeService& service, const store::WindowedModel& model,
                                          const planner::PlanRequest& request) {
  return planner::build_plan(planning_views(service), service.plans.layer_ratios, model, request);
}

boost::asio::awaitable<Result<planner::BuiltPlan>> plan_off_the_loop(
    std::shared_ptr<NodeService> service, store::WindowedModel model,
    planner::PlanRequest request) {
  std::function<Result<planner::BuiltPlan>()> pass = [service, model = std::move(model), request] {
    return plan_model_run(*service, model, request);
  };
  auto planning = on_pool<planner::BuiltPlan>({}, std::move(pass));
  co_return co_await std::move(planning);
}

// The highest plan version that this device knows: its own plan's, the agreed main plan's and
// every version the cluster state has taken (all rings share one sequence of versions).
std::uint64_t highest_plan_version(const NodeService& service,
                                   const consensus::state::Agreed& agreed) {
  std::uint64_t version = 0;
  if (auto held = service.plans.current_view()) version = held->version;
  if (agreed.plan)
    if (auto main = v1::PlacementPlan::decode(*agreed.plan))
      version = std::max(version, main->version);
  if (!agreed.known_plans.empty()) version = std::max(version, agreed.known_plans.rbegin()->first);
  return version;
}

}  // namespace tavrin::service::node
