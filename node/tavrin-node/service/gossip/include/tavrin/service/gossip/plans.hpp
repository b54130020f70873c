#pragma once
// Plans on the members' gossip topic, for the devices that do not follow the cluster log: a plain
// Plan, vouched for by whichever member sends it, and a ClusterPlan that also carries the cluster
// key's signature over "tavrin-cluster-plan-v1\n" and the encoded plan. Once a device has taken
// a valid ClusterPlan it ignores plain plans until it restarts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tavrin/v1/plan.hpp"

#include "tavrin/membership/token.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::gossip {

// The largest step forward in versions that a gossiped plan may take over the current one.
inline constexpr std::uint64_t kPlanVersionReach = 65'536;

// What the plan messages read and change on this device. Without `current` and `publish` every
// plan message is ignored.
struct PlanGossipParts {
  NodeId self;
  // Whether this device follows the cluster log's plans: it keeps the log and its node is in the
  // log's Raft membership. Empty: a device without the log.
  std::function<bool()> follows_log;
  std::function<std::optional<v1::PlacementPlan>()> current;
  // Stores the plan when it is newer than the one held at that moment; true when it was stored.
  std::function<bool(v1::PlacementPlan)> publish;
  // Set once a valid ClusterPlan arrived; never cleared while the service runs.
  std::shared_ptr<std::atomic<bool>> public_plan = std::make_shared<std::atomic<bool>>(false);
};

// The ClusterPlan of a plan: its encoding and the cluster key's signature over the prefix and it.
v1::ClusterPlan sign_cluster_plan(const membership::ClusterKey& key, const v1::PlacementPlan& plan);

// Whether a gossiped plan of version `next` may replace `current`: there is none, or `next` is
// ahead of it by 1 to 65,536 versions.
bool plan_version_follows(const std::optional<v1::PlacementPlan>& current, std::uint64_t next);

// Whether `id` runs a stage or a replica of the plan.
bool has_place_in(const v1::PlacementPlan& plan, const NodeId& id);

// A plain Plan from a member: taken when this device does not follow the log, has not seen a
// ClusterPlan, and the version follows. True when the plan was published.
bool take_gossiped_plan(const PlanGossipParts& parts, v1::PlacementPlan plan);

// A ClusterPlan from a member: ignored by a device that follows the log; otherwise its signature
// by `cluster` is checked and its plan decoded (a failure changes nothing), plain plans are
// refused from then on, and the plan is taken when this device has a place in it (needed only
// when it holds no plan or one of another ring) and the version follows. True when published.
bool take_cluster_plan(const PlanGossipParts& parts, const ClusterId& cluster,
                       const v1::ClusterPlan& message);

}  // namespace tavrin::service::gossip
