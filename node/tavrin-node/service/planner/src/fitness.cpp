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
// A device must reach this many strikes before hand_off_check moves its layers.
constexpr std::uint32_t kStrikes = 2;

// Without a power reading, or while charging, the battery does not count as low. A fraction of
// exactly 0.2 is not low either.
bool battery_low(const v1::Telemetry& t) {
  return t.power && t.power->on_battery && !t.power->charging &&
         t.power->battery_fraction < kLowBattery;
}

bool runs_hot(const v1::Telemetry& t) { return static_cast<int>(t.thermal) > 2; }

}  // namespace

// unfit_reason tests the same four conditions in the same order, and unfit_for_owner_alone singles
// out one of them, so a new condition has to be added in all three.
bool device_unfit(const v1::Telemetry& t) {
  return t.memory_offered_bytes == 0 || t.owner_cpu_load >= kOwnerBusy || runs_hot(t) ||
         battery_low(t);
}

// A null pointer means that there is no telemetry. The last return also serves a device whose
// latest reading is fit again while its strikes still stand.
std::string unfit_reason(const v1::Telemetry* t) {
  if (!t) return "it is busy";
  if (t->memory_offered_bytes == 0) return "its owner paused it or its hours ended";
  if (t->owner_cpu_load >= kOwnerBusy) return "its owner is using it";
  if (runs_hot(*t)) return "it runs hot";
  if (battery_low(*t)) return "its battery is low";
  return "it is busy";
}

std::string short_id(const NodeId& id) { return id.short_text(); }

// True when the owner's load is the sole cause. Such a device is unfit because of its computer,
// not because of itself.
bool unfit_for_owner_alone(const v1::Telemetry& t) {
  return t.owner_cpu_load >= kOwnerBusy && t.memory_offered_bytes != 0 && !runs_hot(t) &&
         !battery_low(t);
}

// A node matches itself even when it is not in `devices`. Two different nodes need equal computer
// names that are not empty, so unnamed computers never match each other.
bool same_computer(const std::map<NodeId, v1::DeviceInfo>& devices, const NodeId& a,
                   const NodeId& b) {
  if (a == b) return true;
  auto da = devices.find(a);
  auto db = devices.find(b);
  return da != devices.end() && db != devices.end() && !da->second.computer.empty() &&
         da->second.computer == db->second.computer;
}

namespace {

// Whether `backup` gives none of the layers that `device` runs under `running` to another member
// of its computer. Counting the computer's layers in both plans would not tell: a backup that
// drops a replica the computer ran frees as many layers as it moves to the device's neighbour.
bool hands_off_the_computer(const v1::PlacementPlan& running, const v1::PlacementPlan& backup,
                            const NodeId& device, const std::map<NodeId, v1::DeviceInfo>& devices) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> own;
  auto mine = [&](const protocol::Optional<v1::NodeId>& node, std::uint32_t begin,
                  std::uint32_t end) {
    if (entry_names(node, device) && end > begin) own.emplace_back(begin, end);
  };
  for (const auto& s : running.stages) mine(s.node, s.layer_begin, s.layer_end);
  for (const auto& r : running.replicas) mine(r.node, r.layer_begin, r.layer_end);
  auto takes_some = [&](const protocol::Optional<v1::NodeId>& node, std::uint32_t begin,
                        std::uint32_t end) {
    auto id = entry_id(node);
    if (!id || *id == device || !same_computer(devices, *id, device)) return false;
    // Half-open ranges overlap when the larger begin lies below the smaller end: [0, 8) and [4,
    // 12) share layers since 4 < 8, while [0, 8) and [8, 16) do not since 8 < 8 fails.
    return std::ranges::any_of(
        own, [&](const auto& r) { return std::max(r.first, begin) < std::min(r.second, end); });
  };
  for (const auto& s : backup.stages)
    if (takes_some(s.node, s.layer_begin, s.layer_end)) return false;
  for (const auto& r : backup.replicas)
    if (takes_some(r.node, r.layer_begin, r.layer_end)) return false;
  return true;
}

}  // namespace

// Goes through the running stages in order and returns the first hand-off that is possible, so at
// most one device is handed on per call. A device that is stuck does not stop the search; it is
// reported only if no later one can hand on. The strikes are read here, not reset.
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
    // A device with several stages is looked at once, and an entry without a usable id is skipped.
    if (!id || !looked.insert(*id).second) continue;
    auto struck = strikes.find(*id);
    if (struck == strikes.end() || struck->second < kStrikes) continue;
    auto seen = telemetry.find(*id);
    const v1::Telemetry* t = seen == telemetry.end() ? nullptr : &seen->second;
    const std::string reason = unfit_reason(t);
    const auto backup = std::ranges::find_if(
        running.backups, [&](const v1::BackupPlan& b) { return entry_names(b.gone, *id); });
    // A backup entry can name the device and still hold no plan, which counts as having no backup.
    if (backup == running.backups.end() || !backup->plan) {
      if (!stuck) stuck.emplace(*id, fmt::format("{}, but no backup holds them", reason));
      continue;
    }
    // The owner's load weighs on the whole computer, so passing layers to a neighbour on it would
    // bring no relief. Without telemetry this test is skipped and the backup is taken.
    if (t && unfit_for_owner_alone(*t) &&
        !hands_off_the_computer(running, *backup->plan, *id, devices)) {
      if (!stuck)
        stuck.emplace(
            *id, fmt::format("{}, but only members of its own computer could take them", reason));
      continue;
    }
    v1::PlacementPlan next = *backup->plan;
    // Numbered after the running plan, whatever version the backup carries: version 7 is followed
    // by 8. The new plan starts without backups, so a further hand-off finds none until they are
    // filled in.
    next.version = running.version + 1;
    next.backups.clear();
    say(fmt::format("tavrin: {} hands its layers on because {}: plan {}\n", short_id(*id), reason,
                    next.version));
    handed.insert(*id);
    return next;
  }
  if (!stuck) return std::nullopt;
  // Repeated calls with the same plan version and the same stuck device stay silent. A new version
  // or another device is announced, but a changed reason alone is not.
  const std::pair<std::uint64_t, NodeId> warned{running.version, stuck->first};
  if (last_warning != warned) {
    last_warning = warned;
    say(fmt::format("tavrin: {} should hand its layers on because {}\n", short_id(stuck->first),
                    stuck->second));
  }
  return std::nullopt;
}

// A mode that names its goal fixes the objective. Any other mode goes by load: one stage of this
// very plan that is busy for 0.6 of the time or more gives 1. Loads reported for other plan
// versions are ignored.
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
