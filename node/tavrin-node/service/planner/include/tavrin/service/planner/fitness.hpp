#pragma once
// Whether a device of a running plan can still serve, and the hand-off of its window to the
// backup plan made ahead of time without it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

namespace tavrin::service::planner {

// Unfit: nothing offered, the owner uses half the processor or more, Serious or Critical heat, or
// on battery below 20% and not charging.
bool device_unfit(const v1::Telemetry& telemetry);
// The first reason that holds, in the order above; "it is busy" when none (or no telemetry).
std::string unfit_reason(const v1::Telemetry* telemetry);
// Unfit for its owner's load alone: the one reason that every member of its computer shares.
bool unfit_for_owner_alone(const v1::Telemetry& telemetry);

// Whether two members tell the same computer (a device that tells none shares it with nobody).
bool same_computer(const std::map<NodeId, v1::DeviceInfo>& devices, const NodeId& a,
                   const NodeId& b);

// The last "no backup" warning printed: (plan version, device).
using LastWarning = std::optional<std::pair<std::uint64_t, NodeId>>;

// The first stage, the head included, whose device has 2 strikes or more and whose layers a backup
// can take: the backup plan without it, with the running version + 1 and no backups, and the
// device entered into `handed`. A device unfit for its owner's load alone hands on only to members
// of other computers: a backup that gives any of its layers to a member of its own computer frees
// nothing for the owner and does not take over. None when no stage qualifies or none can hand on
// (the first that cannot is warned of once per plan version and device). Its lines go to `say`,
// whole with their line ends.
std::optional<v1::PlacementPlan> hand_off_check(const std::map<NodeId, v1::Telemetry>& telemetry,
                                                const std::map<NodeId, v1::DeviceInfo>& devices,
                                                const v1::PlacementPlan& running,
                                                const std::map<NodeId, std::uint32_t>& strikes,
                                                std::set<NodeId>& handed, LastWarning& last_warning,
                                                const std::function<void(std::string_view)>& say);

// The objective for re-planning a running plan: from its mode, or for an unset mode 1 when some
// member reports this plan's version at least 60% busy, else 0.
std::uint8_t choose_objective(const std::map<NodeId, v1::Telemetry>& telemetry,
                              const v1::PlacementPlan& plan);

// The device's short name: the first five bytes of its id in hex.
std::string short_id(const NodeId& id);

}  // namespace tavrin::service::planner
