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
constexpr std::uint32_t kStrikes = 2;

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

bool unfit_for_owner_alone(const v1::Telemetry& t) {
  return t.owner_cpu_load >= kOwnerBusy && t.memory_offered_bytes != 0 && !runs_hot(t) &&
         !battery_low(t);
}

bool same_computer(const std::map<NodeId, v1::DeviceInfo>& devices, const NodeId& a,
                   const NodeId& b) {
  if (a == b) return true;
  auto da = devices.find(a);
  auto db = devices.find(b);
  return da != devices.end() && db != devices.end() && !da->second.computer.empty() &&
         da->second.computer == db->second.computer;
}

namespace {

// The layers that the stages and replicas of `plan` give to members of `device`'s computer.
std::uint64_t layers_on_computer(const v1::PlacementPlan& plan, const NodeId& device,
                                 const std::map<NodeId, v1::DeviceInfo>& devices) {
  std::uint64_t layers = 0;
  auto count = [&](const protocol::Optional<v1::NodeId>& node, std::uint32_t begin,
                   std::uint32_t end) {
    auto id = entry_id(node);
    if (id && end > begin && same_computer(devices, *id, device)) layers += end - begin;
  };
  for (const auto& s : plan.stages) count(s.node, s.layer_begin, s.layer_end);
  for (const auto& r : plan.replicas) count(r.node, r.layer_begin, r.layer_end);
  return layers;
}

// The layers that the stages and replicas of `plan` give to `device` itself.
std::uint64_t layers_of(const v1::PlacementPlan& plan, const NodeId& device) {
  std::uint64_t layers = 0;
  for (const auto& s : plan.stages)
    if (entry_names(s.node, device) && s.layer_end > s.layer_begin)
      layers += s.layer_end - s.layer_begin;
  for (const auto& r : plan.replicas)
    if (entry_names(r.node, device) && r.layer_end > r.layer_begin)
      layers += r.layer_end - r.layer_begin;
  return layers;
}

// Whether none of the device's layers go to another member of its computer under `backup`.
bool hands_off_the_computer(const v1::PlacementPlan& running, const v1::PlacementPlan& backup,
                            const NodeId& device, const std::map<NodeId, v1::DeviceInfo>& devices) {
  return layers_on_computer(backup, device, devices) + layers_of(running, device) <=
         layers_on_computer(running, device, devices);
}

}  // namespace

std::optional<v1::PlacementPlan> hand_off_check(const std::map<NodeId, v1::Telemetry>& telemetry,
                                                const std::map<NodeId, v1::DeviceInfo>& devices,
                                                const v1::PlacementPlan& running,
                                                const std::map<NodeId, std::uint32_t>& strikes,
                                                std::set<NodeId>& handed, LastWarning& last_warning,
                                                const std::function<void(std::string_view)>& say) {
  // The first device that should hand on and cannot, with why it cannot.
  std::optional<std::pair<NodeId, std::string>> stuck;
  std::set<NodeId> looked;
  for (const auto& stage : running.stages) {
    auto id = entry_id(stage.node);
    if (!id || !looked.insert(*id).second) continue;
    auto struck = strikes.find(*id);
    if (struck == strikes.end() || struck->second < kStrikes) continue;
    auto seen = telemetry.find(*id);
    const v1::Telemetry* t = seen == telemetry.end() ? nullptr : &seen->second;
    const std::string reason = unfit_reason(t);
    const auto backup = std::ranges::find_if(
        running.backups, [&](const v1::BackupPlan& b) { return entry_names(b.gone, *id); });
    if (backup == running.backups.end() || !backup->plan) {
      if (!stuck) stuck.emplace(*id, fmt::format("{}, but no backup holds them", reason));
      continue;
    }
    if (t && unfit_for_owner_alone(*t) &&
        !hands_off_the_computer(running, *backup->plan, *id, devices)) {
      if (!stuck)
        stuck.emplace(
            *id, fmt::format("{}, but only members of its own computer could take them", reason));
      continue;
    }
    v1::PlacementPlan next = *backup->plan;
    next.version = running.version + 1;
    next.backups.clear();
    say(fmt::format("tavrin: {} hands its layers on because {}: plan {}\n", short_id(*id), reason,
                    next.version));
    handed.insert(*id);
    return next;
  }
  if (!stuck) return std::nullopt;
  const std::pair<std::uint64_t, NodeId> warned{running.version, stuck->first};
  if (last_warning != warned) {
    last_warning = warned;
    say(fmt::format("tavrin: {} should hand its layers on because {}\n", short_id(stuck->first),
                    stuck->second));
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
