#pragma once
// Several rings for one model that all begin on one pinned head.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tavrin/scheduler/types.hpp"

namespace tavrin::scheduler {

struct RingPlans {
  std::vector<Placement> rings;   // in the order the groups were formed
  std::vector<LeftOut> left_out;  // members in no ring, reason NotPlaced
};

// One-way time in seconds between two candidates.
using LinkSeconds = std::function<double(const Candidate& from, const Candidate& to)>;

// The pinned head holds layers 0:head_layers on every ring; the rest of the model is placed on
// groups of members whose link to the group's first member is at most max_link_seconds, with at
// most one device per owner (owners: node id in lower-case hex to owner). A shape with no more
// layers than head_layers leaves nothing to place and gives no rings.
RingPlans plan_placement(const ModelShape& shape, const NodeId& head_node,
                         std::uint32_t head_layers, std::span<const Candidate> candidates,
                         const LinkSeconds& link, double max_link_seconds,
                         const std::map<std::string, std::string>& owners, ScheduleMode mode,
                         SolveLimit limit = {});

}  // namespace tavrin::scheduler
