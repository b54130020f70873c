// The planner over the handles of the service's views.
#include "tavrin/service/planner/planning.hpp"

#include "tavrin/common/time.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/service/runs/on_pool.hpp"

namespace tavrin::service::planner {

PlanningViews planning_views(const PlanningParts& parts) {
  PlanningViews views;
  views.self = parts.self;
  if (auto agreed = parts.log.agreed()) {
    views.has_agreed = true;
    for (const auto& [member, token] : agreed->members) views.agreed_members.insert(member);
    views.probation = agreed->probation;
    views.anchors = agreed->anchors;
  }
  // The ring's running average of tokens per engine call; the throughput objective weighs the
  // extra conversations of a step by it.
  views.step_scale = ring::step_counters().tokens_per_call.load();
  views.devices = parts.devices->copy();
  views.telemetry = parts.telemetry->copy();
  views.links = parts.links->with([](const auto& links) {
    std::map<NodeId, v1::LinkSample> samples;
    for (const auto& [peer, measured] : links) samples.emplace(peer, measured.sample);
    return samples;
  });
  views.now_ms = now_unix_ms();
  views.current = parts.board.current();
  if (parts.members) views.members = parts.members->list();
  views.owners = parts.owners->copy();
  return views;
}

Result<BuiltPlan> plan_model_run(const PlanningParts& parts, const store::WindowedModel& model,
                                 const PlanRequest& request) {
  return build_plan(planning_views(parts), *parts.layer_ratios, model, request);
}

boost::asio::awaitable<Result<BuiltPlan>> plan_off_the_loop(PlanningParts parts,
                                                            store::WindowedModel model,
                                                            PlanRequest request) {
  std::function<Result<BuiltPlan>()> pass = [parts = std::move(parts), model = std::move(model),
                                             request] {
    return plan_model_run(parts, model, request);
  };
  auto planning = runs::on_pool<BuiltPlan>({}, std::move(pass));
  co_return co_await std::move(planning);
}

// The highest plan version that this device knows: its own plan's, the agreed main plan's and
// every version the cluster state has taken (all rings share one sequence of versions).
std::uint64_t highest_plan_version(const core::PlanBoard& board,
                                   const consensus::state::Agreed& agreed) {
  std::uint64_t version = 0;
  if (auto held = board.current()) version = held->version;
  if (agreed.plan)
    if (auto main = v1::PlacementPlan::decode(*agreed.plan))
      version = std::max(version, main->version);
  if (!agreed.known_plans.empty()) version = std::max(version, agreed.known_plans.rbegin()->first);
  return version;
}

}  // namespace tavrin::service::planner
