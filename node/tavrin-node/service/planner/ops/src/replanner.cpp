// The re-planner of the cluster's plan.
#include "tavrin/service/planner/replanner.hpp"

#include "tavrin/service/planner/fitness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/scheduler/placement.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::planner {
namespace asio = boost::asio;
namespace cs = consensus::state;

// With stages of 0.03 s and 0.05 s on devices with hops of 0.01 s and 0.02 s, load mode 1 gives
// 0.05 and the other modes give 0.11. find_suggestion measures both the running and the suggested
// placement here.
std::optional<double> placement_seconds(std::span<const scheduler::PlannedStage> stages,
                                        std::span<const scheduler::Candidate> candidates,
                                        const scheduler::ModelShape& shape,
                                        std::uint8_t load_mode) {
  double total = 0;
  double slowest = 0;
  for (const auto& stage : stages) {
    auto device =
        std::ranges::find_if(candidates, [&](const auto& c) { return c.node == stage.node; });
    // A partial sum would make the placement look faster than it is, so one unmatched stage voids
    // the whole figure.
    if (device == candidates.end()) return std::nullopt;
    const double seconds = planner::stage_seconds(stage, *device, scheduler::active_share(shape));
    total += seconds + device->link_seconds;
    // The hop stays out of this figure; it counts only in the total.
    slowest = std::max(slowest, seconds);
  }
  return load_mode == 1 ? slowest : total;
}

std::optional<std::vector<scheduler::PlannedStage>> planned_stages(const v1::PlacementPlan& plan,
                                                                   std::uint32_t layer_count) {
  std::vector<scheduler::PlannedStage> out;
  for (const auto& s : plan.stages) {
    // A stage without a node is looked up as an empty id. One unusable key gives up the whole
    // list, since a list with a gap would be timed too low.
    auto node = runs::plan_node_id(s.node ? *s.node : v1::NodeId{});
    if (!node) return std::nullopt;
    scheduler::PlannedStage stage;
    stage.node = *node;
    // With 32 layers, a window of 28 to 40 becomes 28 to 32, and one of 40 to 48 becomes the empty
    // window 32 to 32.
    stage.layer_begin = std::min(s.layer_begin, layer_count);
    stage.layer_end = std::min(s.layer_end, layer_count);
    stage.disk_bytes = s.disk_bytes;
    stage.gpu_layers = s.gpu_layers;
    out.push_back(stage);
  }
  return out;
}

namespace {

// Stages are compared pairwise in order, so a different count or order makes two plans differ.
// Version, estimates and replicas play no part.
bool same_placement(const v1::PlacementPlan& a, const v1::PlacementPlan& b) {
  return std::ranges::equal(a.stages, b.stages, [](const v1::Stage& x, const v1::Stage& y) {
    return x.node == y.node && x.layer_begin == y.layer_begin && x.layer_end == y.layer_end &&
           x.gpu_layers == y.gpu_layers && x.disk_bytes == y.disk_bytes;
  });
}

void say_replan(const core::Output& output, const std::string& line) {
  output.to_errors("tavrin: " + line + "\n");
}

}  // namespace

std::optional<v1::PlanSuggestion> judge_suggestion(const v1::PlacementPlan& running,
                                                   v1::PlacementPlan suggested,
                                                   double running_seconds,
                                                   double suggested_seconds) {
  // The negated form also turns away a figure that is not a number. With a running figure of 0.100
  // s, 0.088 s passes and is stored as 88 against 100 ms, while 0.095 s gives no suggestion.
  if (!(suggested_seconds < static_cast<double>(kSuggestShare) * running_seconds))
    return std::nullopt;
  if (same_placement(running, suggested)) return std::nullopt;
  v1::PlanSuggestion out;
  out.plan = std::move(suggested);
  out.ms_per_token = static_cast<float>(1000.0 * suggested_seconds);
  out.current_ms_per_token = static_cast<float>(1000.0 * running_seconds);
  return out;
}

// The tick calls this while it holds the slot's lock. When the search finds the same suggestion
// again, the stored one and `since` stay untouched, and that is how a suggestion ages from tick to
// tick towards kSuggestionStable. A differing result of none empties the slot.
bool keep_suggestion(std::optional<v1::PlanSuggestion>& slot,
                     std::optional<v1::PlanSuggestion> found, ReplannerState& state,
                     ReplanClock::time_point now) {
  if (planner::same_suggestion(slot, found)) return false;
  slot = std::move(found);
  state.since = now;
  return true;
}

// An empty table counts as idle, and so does an entry whose count has gone back to zero.
bool service_idle(const std::map<NodeId, std::uint32_t>& asking) {
  return std::ranges::all_of(asking, [](const auto& entry) { return entry.second == 0; });
}

bool ready_to_apply(const v1::PlanSuggestion& suggestion, const ReplannerState& state,
                    ReplanClock::time_point now, bool idle) {
  // Both figures come from the stored suggestion, not from a new search: 80 against 100 ms passes,
  // 85 against 100 is shown but not applied.
  if (!(suggestion.ms_per_token <= kApplyShare * suggestion.current_ms_per_token)) return false;
  // At one tick per 15 seconds, a suggestion has to survive about eight further ticks before it
  // can be applied.
  if (now - state.since < kSuggestionStable) return false;
  if (!idle) return false;
  // Before the first applied plan there is no spacing to wait for.
  return !state.last_applied || now - *state.last_applied >= kApplySpacing;
}

// Runs on the blocking pool, called from replanner_tick. The cheap checks come first, so the model
// is looked up and the solver started only on the device named as the plan's source. Each missing
// piece ends the search with none, which the tick treats like finding nothing faster.
std::optional<v1::PlanSuggestion> find_suggestion(const PlanningParts& parts) {
  auto running = parts.board.current();
  if (!running || running->stages.empty()) return std::nullopt;
  const auto source = runs::plan_node_id(running->source ? *running->source : v1::NodeId{});
  if (!source || *source != parts.self) return std::nullopt;
  // The plan's own estimate only gates the search; the comparison below uses figures computed
  // afresh.
  if (!(running->estimated_ms_per_token > 0) || !parts.models) return std::nullopt;
  auto model = planner::running_model(*parts.models, *running);
  if (!model) return std::nullopt;

  const std::uint8_t kv = runs::kv_cache_type_code(running->kv_cache).value_or(0);
  const auto demands = planner::model_demands(model->gguf, planned_context(running->context), kv);
  const auto shape = planner::model_shape(demands);
  const auto views = planning_views(parts);
  const std::uint8_t load_mode = planner::choose_objective(views.telemetry, *running);
  auto candidates =
      planner::planning_candidates(views, demands, model->hash, load_mode, *parts.layer_ratios);
  // Anchors get no stage from this search. A running plan with a stage on an anchor therefore has
  // no figure below, and the search ends with none.
  std::erase_if(candidates, [&](const auto& c) { return views.anchors.contains(c.node.text()); });
  // The load mode is capped at 2 before the cast, so a larger value is scored as mode 2.
  const auto mode = static_cast<scheduler::ScheduleMode>(std::min<std::uint8_t>(load_mode, 2));
  auto placement = scheduler::score_candidates(shape, candidates, mode);
  if (!placement) return std::nullopt;

  auto stages = planned_stages(*running, shape.layer_count);
  if (!stages) return std::nullopt;
  // Both placements are timed over the same candidates, shape and load mode, so their ratio
  // reflects the placement and not a change in the inputs.
  auto current = placement_seconds(*stages, candidates, shape, load_mode);
  auto suggested = placement_seconds(placement->stages, candidates, shape, load_mode);
  if (!current || !suggested) return std::nullopt;

  planner::PlanRequest request;
  request.context = running->context;
  request.mode = running->mode;
  request.kv_type = kv;
  auto plan = planner::plan_of_solution(*model, *placement, request, parts.self);
  // The request above does not carry these two, so they are copied over from the running plan.
  plan.conversations = running->conversations;
  plan.standby_waits = running->standby_waits;
  parts.devices->with([&](const auto& devices) { planner::assign_gpus(plan, devices); });
  return judge_suggestion(*running, std::move(plan), *current, *suggested);
}

// Plans afresh instead of submitting the stored suggestion, so the submitted plan rests on the
// views of this moment and may differ from what was shown. The suggestion only triggers it.
asio::awaitable<std::expected<std::uint64_t, std::string>> apply_replan(PlanningParts parts) {
  using Failed = std::unexpected<std::string>;
  auto running = parts.board.current();
  if (!running) co_return Failed("no model runs");
  if (!parts.models) co_return Failed("this device has no model store");
  auto model = planner::running_model(*parts.models, *running);
  if (!model) co_return Failed(model.error().message);
  if (!parts.cluster_log) co_return Failed("this device keeps no cluster log");

  planner::PlanRequest request;
  request.context = running->context;
  request.conversations = running->conversations;
  request.mode = running->mode;
  // A running plan of version 7 asks for version 8.
  request.version = running->version + 1;
  request.kv_type = runs::kv_cache_type_code(running->kv_cache).value_or(0);
  request.objective = planner::objective_of_mode(running->mode).value_or(0);
  // Taken out before `parts` is moved into the planning pass, because the log is needed again
  // after the wait.
  auto log = parts.cluster_log;
  auto planning = plan_off_the_loop(std::move(parts), std::move(*model), request);
  auto built = co_await std::move(planning);
  if (!built) co_return Failed(built.error().message);
  // Must be set before the plan is encoded, since the signature is made over the encoded bytes.
  built->plan.standby_waits = running->standby_waits;

  auto command = cs::sign_plan(log->parts().node_key, built->plan.encode_to_bytes());
  // The write gives a text only when it was refused.
  if (auto refused = co_await log->write(std::move(command))) co_return Failed(*refused);
  co_return built->plan.version;
}

asio::awaitable<void> replanner_tick(ReplannerParts parts, ReplannerState& state) {
  // The search scores the candidates with the solver: on the ring's blocking pool.
  std::function<Result<std::optional<v1::PlanSuggestion>>()> search =
      [planning = parts.planning]() -> Result<std::optional<v1::PlanSuggestion>> {
    return find_suggestion(planning);
  };
  auto searching = runs::on_pool<std::optional<v1::PlanSuggestion>>({}, std::move(search));
  auto searched = co_await std::move(searching);
  // A search that failed counts as one that found nothing, so it can also clear a stored
  // suggestion.
  std::optional<v1::PlanSuggestion> found = searched ? std::move(*searched) : std::nullopt;
  const auto now = ReplanClock::now();
  const bool changed = parts.suggestion->with(
      [&](auto& slot) { return keep_suggestion(slot, std::move(found), state, now); });
  // Sent after the slot's lock is released.
  if (changed) parts.events->send(status::event::ClusterChanged{});

  // `found` may have been moved into the slot, so the decision reads a copy of what is stored,
  // which may be an older equal suggestion.
  auto stored = parts.suggestion->copy();
  if (!stored) co_return;
  const bool idle = parts.asking->with([](const auto& asking) { return service_idle(asking); });
  if (!ready_to_apply(*stored, state, now, idle)) co_return;
  auto applied = co_await apply_replan(parts.planning);
  // A failure leaves the slot, `since` and `last_applied` as they were, so the next tick may try
  // again without the ten-minute spacing.
  if (!applied) {
    say_replan(parts.output, fmt::format("the faster plan was not applied: {}", applied.error()));
    co_return;
  }
  // The clock is read again because planning and writing take time; the spacing counts from the
  // accepted write.
  state.last_applied = ReplanClock::now();
  say_replan(parts.output,
             fmt::format("plan {}: {:.0f} ms a token instead of {:.0f}, applied by itself",
                         *applied, stored->ms_per_token, stored->current_ms_per_token));
  parts.suggestion->set(std::nullopt);
  parts.events->send(status::event::ClusterChanged{});
}

asio::awaitable<void> replanner_task(ReplannerSource source) {
  ReplannerState state{ReplanClock::now(), std::nullopt};
  auto due = ReplanClock::now();
  for (;;) {
    {
      auto parts = source();
      // The only way out of the loop. The inner block lets go of the parts before the sleep, so
      // the task holds none of the service's handles while it waits.
      if (!parts) co_return;
      co_await replanner_tick(std::move(*parts), state);
    }
    // The due time moves in fixed steps, so the work does not shift the rhythm: a tick of 5
    // seconds is followed by a sleep of 10. After one of 40 seconds the next ticks follow without
    // a sleep until the schedule has caught up.
    due += kReplannerTick;
    const auto now = ReplanClock::now();
    if (due > now) co_await network::sleep_for(due - now);
  }
}

}  // namespace tavrin::service::planner
