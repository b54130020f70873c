#pragma once
// The follower of the applied cluster state on a computer: after every change of the agreed
// state it makes this device agree with it. The device's budget follows its person's group, new
// members enter the member set and the state store, the cluster's name and relays reach the state
// store, the main plan reaches the plan holder, the leader gossips the plans to the devices that
// do not keep the log, and removed members leave the member set, the store and the views. Every
// step acts only on what differs, so a pass over an unchanged state changes nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::consensus::store {
class AgreedReceiver;
}  // namespace tavrin::consensus::store

namespace tavrin::service::log {

// What one pass hands to the next besides the state's version: the cluster name last set.
struct FollowerMemory {
  std::string name;
};

// The Raft node as a pass reads and steps it: whether it leads, and the removed members' way out
// of its group.
class FollowerRaft {
 public:
  virtual ~FollowerRaft() = default;
  virtual bool leads() const = 0;
  // A stopped node takes no more steps.
  virtual bool stopped() const = 0;
  // Whether the group counts `member` among its voters and learners.
  virtual bool holds(const NodeId& member) const = 0;
  // Takes `member` out of the group; why not, when it did not.
  virtual network::Task<std::optional<std::string>> remove(const NodeId& member) = 0;
};

// The Raft node this computer runs, which leads when its cluster log says so.
std::shared_ptr<FollowerRaft> follower_raft(
    std::shared_ptr<consensus::transport::RaftInstance> raft, std::shared_ptr<ClusterLog> log);

// What the follower reads and changes of the running service. The plan board and the pool's
// rings sit above the log, so their steps come as callables.
struct StateFollowerParts {
  NodeId id;
  ClusterId cluster;
  std::filesystem::path data;
  std::string cluster_name;  // as this device stored it when it joined
  bool holds_cluster_key = false;
  std::shared_ptr<FollowerRaft> raft;
  // The applied state, whose changes wake the follower (none: the follower ends at once).
  std::shared_ptr<consensus::store::OpenedRaftStore> store;
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<device::StateStore> state_store;  // none: nothing is kept on disk
  std::shared_ptr<status::EventChannel> events;
  std::shared_ptr<status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<status::Named<std::map<NodeId, v1::Telemetry>>> telemetry;
  std::shared_ptr<status::Named<std::optional<v1::Budget>>> budget;
  std::shared_ptr<status::Announce> announce;
  // The members whose removal runs on this computer now, which takes its own Raft step.
  std::shared_ptr<const status::Named<std::set<NodeId>>> removing;
  // Publishes a plan when it is newer than the one held; false when it was not.
  std::function<bool(v1::PlacementPlan)> publish_plan;
  // One pass of an anchor's heading of the pool's rings.
  std::function<network::Task<void>(consensus::state::Agreed)> head_pool_rings;
  // Gossips a plan to the devices that do not keep the log.
  std::function<network::Task<void>(v1::PlacementPlan)> gossip_plan;
  // Where a line for the person goes (a change of the budget in force); none: standard output.
  std::function<void(std::string_view)> to_person;
};

// The parts for one pass at a time while the service lives (none once it is gone), and the
// cheap look at whether it is gone, which the waits between passes take.
struct StateFollowerSource {
  std::function<std::optional<StateFollowerParts>()> parts;
  std::function<bool()> gone;
};

// The group of a person (by hexadecimal id) when the person names one that the state holds.
std::optional<consensus::state::Group> person_group(const consensus::state::Agreed& agreed,
                                                    const std::string& person);

// One pass over a copy of the agreed state.
network::Task<void> follow_state_pass(StateFollowerParts parts, consensus::state::Agreed agreed,
                                      FollowerMemory& memory);

// Returns once the receiver has a value it has not seen, or after `limit`, whichever is first:
// the watch's notice of a publication wakes it (the service's executor is never blocked).
network::Task<void> agreed_change_or(const consensus::store::AgreedReceiver& receiver,
                                     std::chrono::milliseconds limit);

// The background task of a computer: a pass at once, then one after every change of the applied
// state, which wakes it; it looks again every `poll` besides, and sees that the service is gone.
// Ends at once on a device without the log, and once the service is gone.
network::Task<void> follow_applied_state(
    StateFollowerSource source, std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Whether this node is among the nodes (voters and learners) of the log's current Raft membership.
bool in_raft_membership(const consensus::transport::RaftInstance& raft);

}  // namespace tavrin::service::log
