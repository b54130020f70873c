#pragma once
// The re-planner: every 15 seconds the device that made the cluster's plan looks for a placement of
// the same model over the same devices that runs noticeably faster. It keeps the best one found in
// the suggestion slot, where the status views show it; once a suggestion has stood
// unchanged for two minutes at a gain of a fifth or more, while no question is in flight and no
// plan was applied by it in the last ten minutes, it re-plans the model and submits the new plan.
// The decisions are functions over copies and a clock that the caller passes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/scheduler/types.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/planner/planning.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::planner {

inline constexpr std::chrono::seconds kReplannerTick{15};
// A suggestion's estimate must be below this share of the running plan's.
inline constexpr float kSuggestShare = 0.9f;
// ... and at most this share to be applied.
inline constexpr float kApplyShare = 0.8f;
inline constexpr std::chrono::seconds kSuggestionStable{120};
inline constexpr std::chrono::seconds kApplySpacing{600};

using ReplanClock = std::chrono::steady_clock;

// What the re-planner works with besides the planning pass's parts: the slot of the suggestion,
// the questions out to each head (it applies only while none is), the events that tell the status
// views of a change, and the service's lines.
struct ReplannerParts {
  PlanningParts planning;
  std::shared_ptr<SuggestionSlot> suggestion;
  std::shared_ptr<const status::Named<std::map<NodeId, std::uint32_t>>> asking;
  std::shared_ptr<status::EventChannel> events;
  core::Output output;
};

// The parts for one tick at a time, while the service lives (none once it is gone).
using ReplannerSource = std::function<std::optional<ReplannerParts>()>;

// What the task keeps between ticks.
struct ReplannerState {
  ReplanClock::time_point since;                        // the stored suggestion last changed
  std::optional<ReplanClock::time_point> last_applied;  // the last plan this task applied
};

// A placement's figure: its slowest stage in load mode 1, else the sum of its stages and their
// devices' hops; none when a stage's device is not among the candidates.
std::optional<double> placement_seconds(std::span<const scheduler::PlannedStage> stages,
                                        std::span<const scheduler::Candidate> candidates,
                                        const scheduler::ModelShape& shape, std::uint8_t load_mode);
// The running plan's stages in the scheduler's form, windows clamped to the layer count; none when
// a stage names no valid key.
std::optional<std::vector<scheduler::PlannedStage>> planned_stages(const v1::PlacementPlan& plan,
                                                                   std::uint32_t layer_count);

// The suggestion of a placement: none unless it is below 0.9 of the running plan's figure and
// differs from it in some stage's node, window, GPU layers or disk bytes.
std::optional<v1::PlanSuggestion> judge_suggestion(const v1::PlacementPlan& running,
                                                   v1::PlacementPlan suggested,
                                                   double running_seconds,
                                                   double suggested_seconds);

// Stores what the search found when it is not the same suggestion as the stored one, and then
// restarts `since`; true when the slot changed.
bool keep_suggestion(std::optional<v1::PlanSuggestion>& slot,
                     std::optional<v1::PlanSuggestion> found, ReplannerState& state,
                     ReplanClock::time_point now);

// Whether no question is in flight to any head.
bool service_idle(const std::map<NodeId, std::uint32_t>& asking);

// Whether the stored suggestion is applied now: at most 0.8 of the running figure, stable for 120
// seconds, the service idle, and 600 seconds past the last plan this task applied.
bool ready_to_apply(const v1::PlanSuggestion& suggestion, const ReplannerState& state,
                    ReplanClock::time_point now, bool idle);

// The search of one tick; none when this device did not make the plan or nothing faster exists.
std::optional<v1::PlanSuggestion> find_suggestion(const PlanningParts& parts);

// Re-plans the running model and submits the plan; gives its version or the failure's text.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> apply_replan(PlanningParts parts);

// One tick: search, keep, and apply when ready.
boost::asio::awaitable<void> replanner_tick(ReplannerParts parts, ReplannerState& state);

// The background task of a device that runs Raft: a tick at once, then one every 15 seconds,
// while the source gives parts.
boost::asio::awaitable<void> replanner_task(ReplannerSource source);

}  // namespace tavrin::service::planner
