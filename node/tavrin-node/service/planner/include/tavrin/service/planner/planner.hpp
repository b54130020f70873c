#pragma once
// One planning pass: each member's profile, the ordered candidate list, the scheduler's solution
// improved over the measured links, a backup plan for every stage, the GPUs, and the plan record;
// or the sentence that tells why the model does not fit.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/scheduler/placement.hpp"
#include "tavrin/scheduler/types.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/planner/views.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/v1/plan.hpp"

namespace tavrin::service::planner {

// The learned ratios of measured to estimated layer time, per member (each 0.25 to 50).
using LayerRatios = status::Named<std::map<NodeId, double>>;

// Stores `value` (clamped to 0.25..50) when `store` and it is finite and above 0, and gives it;
// otherwise gives the stored ratio, or none.
std::optional<double> layer_ratio(std::map<NodeId, double>& table, const NodeId& member, bool store,
                                  double value);

// What one member can give to the model: its scheduler candidate, and the own ratio it has (none
// when it has neither a measurement nor a stored ratio). None: the member takes no part (stale or
// missing telemetry, unfit unless it is `views.self`, no description, no processor bandwidth).
struct Profile {
  scheduler::Candidate candidate;
  std::optional<double> own_ratio;
};
std::optional<Profile> device_profile(const PlanningViews& views, const NodeId& member,
                                      const ModelDemands& demands, const store::Hash& model,
                                      std::map<NodeId, double>& ratios, double conversations);

// The members' candidates in the scheduler's order: by processor seconds per layer (those without
// an own ratio scaled by the median ratio), ties by node id; only members of the agreed state when
// there is one. Holds the ratios' lock while the profiles are built.
std::vector<scheduler::Candidate> planning_candidates(const PlanningViews& views,
                                                      const ModelDemands& demands,
                                                      const store::Hash& model,
                                                      std::uint8_t objective, LayerRatios& ratios);

// The scheduler's sizes of a model with these demands.
scheduler::ModelShape model_shape(const ModelDemands& demands);

// One stage's seconds per token on its device: its layers on the processor, the GPU's share of
// them, and the bytes it reads from disk for every token (scaled by the model's active fraction).
double stage_seconds(const scheduler::PlannedStage& stage, const scheduler::Candidate& device,
                     double active);

// One-way link seconds between members, both directions, the smallest sample kept.
using LinkCosts = std::map<std::pair<NodeId, NodeId>, double>;
LinkCosts link_costs(const PlanningViews& views);

// The plan's settings that the scheduler does not decide.
struct PlanRequest {
  std::uint32_t context = kPlannedContext;  // tokens of all conversations together
  std::uint32_t conversations = 1;
  v1::PlanMode mode = v1::PLAN_MODE_UNSPECIFIED;
  std::uint64_t version = 0;
  std::uint8_t kv_type = 0;
  std::uint8_t objective = 0;  // 0 sum of stage times, 1 slowest stage, 2 every device
  scheduler::SolveLimit limit{};
};

// A plan with its backups and GPUs, the members left out and the estimate.
struct BuiltPlan {
  v1::PlacementPlan plan;
  std::vector<scheduler::LeftOut> left_out;
  double seconds_per_token = 0;
};

// The one failure: the scheduler's message, "; " and the hint that tells how much is missing.
Result<BuiltPlan> build_plan(const PlanningViews& views, LayerRatios& ratios,
                             const store::WindowedModel& model, const PlanRequest& request);

// The member a plan names as its source, which its devices fetch the model from and which re-plans
// it later: `self` unless its telemetry shows only a part of the model, else the first of
// `members` whose telemetry shows a whole copy, else `self`. A device that planned from a
// window it runs would refuse every fetch of the rest.
NodeId plan_source(const NodeId& self, const std::vector<NodeId>& members,
                   const std::map<NodeId, v1::Telemetry>& telemetry, const Bytes& model_hash);

// The largest count in lo..hi-1 (tried from hi-1 down) whose plan fits, each with the context
// count x `context_each` and the objective of the mode; none when no count fits.
std::optional<std::uint32_t> largest_conversations_that_fit(
    const PlanningViews& views, LayerRatios& ratios, const store::WindowedModel& model,
    std::uint32_t lo, std::uint32_t hi, std::uint32_t context_each, PlanRequest request);

// The plan of one placement: version 0 plans carry no backups; `source` is the planning device.
v1::PlacementPlan plan_of_solution(const store::WindowedModel& model,
                                   const scheduler::Placement& placement,
                                   const PlanRequest& request, const NodeId& source);

// The model that `plan` runs, read from this device's store by the plan's hash, under the name the
// plan gives it. Members may keep one file under names of their own; a plan made again, by
// whichever leader, keeps the name the model was started under, which the clients ask it by.
Result<store::WindowedModel> running_model(const store::ModelStore& models,
                                           const v1::PlacementPlan& plan);

// Sets `gpu` of every stage and replica with GPU layers (also in the backups) to the 1-based
// position of the device's best GPU among its non-processor accelerators; 0 otherwise.
void assign_gpus(v1::PlacementPlan& plan, const std::map<NodeId, v1::DeviceInfo>& devices);

// The objective of a mode: Latency and Capacity 0, Throughput 1, EveryDevice 2; none when unset.
std::optional<std::uint8_t> objective_of_mode(v1::PlanMode mode);

// Two re-planner suggestions are the same when both are absent, or both are present with equal
// stages and both figures within 5% of the larger.
bool same_suggestion(const std::optional<v1::PlanSuggestion>& a,
                     const std::optional<v1::PlanSuggestion>& b);

// The candidates whose node is no stage and no replica of any of the plans, in order.
std::vector<scheduler::Candidate> unplanned_candidates(
    std::span<const scheduler::Candidate> candidates, std::span<const v1::PlacementPlan> plans);

// The link filter that the scheduler may apply to ring positions: index 0 always, others when the
// link from `fixed` costs at most `limit` (0.04 s) and `check` accepts the index.
inline constexpr double kRingLinkLimit = 0.04;
double position_link_cost(const LinkCosts& costs, const std::map<NodeId, double>& own_link_seconds,
                          const NodeId& a, const NodeId& b);
std::vector<std::size_t> cheap_link_positions(std::span<const scheduler::Candidate> candidates,
                                              std::size_t start, std::size_t end,
                                              const NodeId& fixed, const LinkCosts& costs,
                                              const std::map<NodeId, double>& own_link_seconds,
                                              double limit,
                                              const std::function<bool(std::size_t)>& check);

}  // namespace tavrin::service::planner
