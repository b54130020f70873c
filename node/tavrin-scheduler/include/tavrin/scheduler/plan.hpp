#pragma once
// A placement as the wire's PlacementPlan, and a plan read back into a placement.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/scheduler/types.hpp"
#include "tavrin/v1/plan.hpp"

namespace tavrin::scheduler {

// A member that may go and the placement without it (as backup_plan_for gives it).
using PlacementBackup = std::pair<NodeId, Placement>;

// The plan's fields that the scheduler does not decide; backups carry the same ones.
struct PlanSettings {
  std::uint64_t version = 0;
  v1::ModelRef model;
  v1::PlanMode mode = v1::PLAN_MODE_UNSPECIFIED;
  std::uint32_t context = 0;
  std::string kv_cache;  // "f16", "q8_0", "q4_0" or empty
  bool standby_waits = false;
};

// The plan of a placement: stages and replicas in the placement's order (backend unspecified,
// GPU 0, quantization empty), the head's member as source, the estimate in milliseconds, one
// backup per entry of `backups` (each a plan without backups of its own), edge 0, ring 0 and one
// conversation. The members left out are not part of a plan.
v1::PlacementPlan placement_to_plan(const Placement& placement,
                                    std::span<const PlacementBackup> backups,
                                    const PlanSettings& settings);

// A plan read back: its stages, replicas and estimate as a placement, its source, and its backups.
struct PlanPlacement {
  Placement placement;
  std::optional<NodeId> source;  // none when the plan names none
  std::vector<PlacementBackup> backups;
};

// Fails when a stage, replica or backup names no member, a member key is not 32 bytes, a window
// ends before it begins or a backup holds no plan. Backups nested inside backups are not read.
Result<PlanPlacement> placement_from_plan(const v1::PlacementPlan& plan);

}  // namespace tavrin::scheduler
