// Device fitness, the hand-off of an unfit device's window to its backup plan, and the objective
// that re-planning a running plan asks of the scheduler.
#include "tavrin/service/planner/fitness.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrin/service/planner/entries.hpp"

namespace tavrin::service::planner {

namespace {

constexpr float kOwnerBusy = 0.5f;
constexpr float kLowBattery = 0.2f;
constexpr float kBusyStage = 0.6f;

bool battery_low(const v1::Telemetry& t) {
  return t.power && t.power->on_battery && !t.power->charging &&
         t.power->battery_fraction < kLowBattery;
}

bool runs_hot(const v1::Telemetry& t) { return static_cast<int>(t.thermal) > 2; }

}  // namespace

bool device_unfit(const v1::Telemetry& t) {
  return t.memory_offered_bytes == 0 || t.owner_cpu_load >= kOwnerBusy || runs_hot(t) ||
         battery_low(t);
}

std::string unfit_reason(const v1::Telemetry* t) {
  if (!t) return "it is busy";
  if (t->memory_offered_bytes == 0) return "its owner paused it or its hours ended";
  if (t->owner_cpu_load >= kOwnerBusy) return "its owner is using it";
  if (runs_hot(*t)) return "it runs hot";
  if (battery_low(*t)) return "its battery is low";
  return "it is busy";
}

std::string short_id(const NodeId& id) { return id.short_text(); }

std::optional<v1::PlacementPlan> hand_off_check(const std::map<NodeId, v1::Telemetry>& telemetry,
                                                const v1::PlacementPlan& running,
                                                const std::map<NodeId, std::uint32_t>& strikes,
                                                std::set<NodeId>& handed, LastWarning& last_warning,
                                                const std::function<void(std::string_view)>& say) {
  std::optional<NodeId> head;
  if (!running.stages.empty()) head = entry_id(running.stages.front().node);
  // The first stage after the head whose device was unfit on two passes in a row.
  std::optional<NodeId> device;
  for (const auto& stage : running.stages) {
    auto id = entry_id(stage.node);
    if (!id || id == head) continue;
    auto struck = strikes.find(*id);
    if (struck == strikes.end() || struck->second < 2) continue;
    device = *id;
    break;
  }
  if (!device) return std::nullopt;

  auto seen = telemetry.find(*device);
  const std::string reason = unfit_reason(seen == telemetry.end() ? nullptr : &seen->second);
  const auto backup = std::ranges::find_if(
      running.backups, [&](const v1::BackupPlan& b) { return entry_names(b.gone, *device); });
  if (backup != running.backups.end() && backup->plan) {
    v1::PlacementPlan next = *backup->plan;
    next.version = running.version + 1;
    next.backups.clear();
    say(fmt::format("tavrin: {} hands its layers on because {}: plan {}\n", short_id(*device),
                    reason, next.version));
    handed.insert(*device);
    return next;
  }
  const std::pair<std::uint64_t, NodeId> warned{running.version, *device};
  if (last_warning != warned) {
    last_warning = warned;
    say(fmt::format("tavrin: {} should hand its layers on because {}, but no backup holds them\n",
                    short_id(*device), reason));
  }
  return std::nullopt;
}

std::uint8_t choose_objective(const std::map<NodeId, v1::Telemetry>& telemetry,
                              const v1::PlacementPlan& plan) {
  switch (plan.mode) {
    case v1::PLAN_MODE_LATENCY:
    case v1::PLAN_MODE_CAPACITY: return 0;
    case v1::PLAN_MODE_THROUGHPUT: return 1;
    case v1::PLAN_MODE_EVERY_DEVICE: return 2;
    default: break;
  }
  for (const auto& [id, t] : telemetry)
    for (const auto& load : t.stages)
      if (load.plan_version == plan.version && load.busy_fraction >= kBusyStage) return 1;
  return 0;
}

}  // namespace tavrin::service::planner
