#pragma once
// The anchor's planner of extra rings: while this node leads the cluster and is one of its
// anchors, every 30 seconds it closes each extra ring that lost a window (a blank plan for its
// number) and places the devices that no ring uses into new rings headed here, each holding the
// model's first 2 layers on this node. One signed plan goes to the cluster log per ring closed or
// opened, all on the one sequence of plan versions. The decisions of a pass are functions over
// copies; the task does the reading and the writing.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/scheduler/types.hpp"
#include "tavrin/service/planner/planning.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::planner {

inline constexpr std::chrono::seconds kPlannerTick{30};
// The layers that the anchor keeps of every ring it heads.
inline constexpr std::uint32_t kPlannerHeadLayers = 2;
// The longest one-way link between the members of a new ring, in seconds.
inline constexpr double kPlannerLinkLimit = 0.04;

// Whether some stage of the ring's plan has no live holder: neither its node nor a replica of
// exactly its window is alive. This node counts as alive; an id that is missing, not 32 bytes or
// not a valid key never does. A plan without stages is never dead.
bool ring_is_dead(const v1::PlacementPlan& plan, const NodeId& self, const std::set<NodeId>& live);

struct NextRing {
  std::uint64_t ring = 1;  // past the largest u32 when no number is left
  std::uint64_t version = 0;
};
// The number of the next new ring (the largest present plus 1, or 1 with none) and `version` + 1.
NextRing next_ring_number(const std::map<std::uint32_t, Bytes>& rings, std::uint64_t version);

// The first version a pass gives: one above the largest known plan version, or above the main
// plan's version when none is known.
std::uint64_t first_new_version(const consensus::state::Agreed& agreed);

// The extra rings of the state (number 0 left out) that decode, in ascending number.
std::vector<v1::PlacementPlan> extra_ring_plans(const consensus::state::Agreed& agreed);

// The plan that closes a ring: its number and the version, nothing else.
v1::PlacementPlan blank_ring_plan(std::uint32_t ring, std::uint64_t version);

// The closing half of a pass: the blank plans of the dead rings with versions from `version` on,
// the rings that stay, and the next free version.
struct ClosedRings {
  std::vector<v1::PlacementPlan> blanks;
  std::vector<v1::PlacementPlan> open;
  std::uint64_t next_version = 0;
};
ClosedRings close_dead_rings(std::vector<v1::PlacementPlan> rings, const NodeId& self,
                             const std::set<NodeId>& live, std::uint64_t version);

// The candidates that may go into a new ring: no anchor, and no node of a stage or replica of
// the rings that stay.
std::vector<scheduler::Candidate> free_candidates(std::span<const scheduler::Candidate> candidates,
                                                  const std::set<std::string>& anchors,
                                                  std::span<const v1::PlacementPlan> open_rings);

// Numbers the new rings' plans in order: versions from `version` on, ring numbers from `ring` on.
// A plan that would need a number past the largest u32 is left out.
std::vector<v1::PlacementPlan> number_new_rings(std::vector<v1::PlacementPlan> plans,
                                                std::uint64_t version, std::uint64_t ring);

// One pass of the planner (silent when this node does not lead, is no anchor, or the main plan or
// its model is missing here).
boost::asio::awaitable<void> planner_pass(PlanningParts parts);

// The background task of a device that runs Raft: a pass at once, then one every 30 seconds,
// while the source gives parts.
boost::asio::awaitable<void> planner_task(PlanningSource source);

}  // namespace tavrin::service::planner
