#pragma once
// The follower of the applied cluster state on a computer: after every change of the agreed
// state it makes this device agree with it. The device's budget follows its person's group, new
// members enter the member set and the state store, the cluster's name and relays reach the state
// store, the main plan reaches the plan holder, the leader gossips the plans to the devices that
// do not keep the log, and removed members leave the member set, the store and the views. Every
// step acts only on what differs, so a pass over an unchanged state changes nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/ledger/settle.hpp"

namespace tavrin::consensus::store {
class AgreedReceiver;
}  // namespace tavrin::consensus::store

namespace tavrin::service::node {

class NodeService;

// What one pass hands to the next besides the state's version: the cluster name last set.
struct FollowerMemory {
  std::string name;
};

// The group of a person (by hexadecimal id) when the person names one that the state holds.
std::optional<consensus::state::Group> person_group(const consensus::state::Agreed& agreed,
                                                    const std::string& person);

// One pass over a copy of the agreed state.
network::Task<void> follow_state_pass(std::shared_ptr<NodeService> service,
                                      consensus::state::Agreed agreed, FollowerMemory& memory);

// Returns once the receiver has a value it has not seen, or after `limit`, whichever is first:
// the watch's notice of a publication wakes it (the service's executor is never blocked).
network::Task<void> agreed_change_or(const consensus::store::AgreedReceiver& receiver,
                                     std::chrono::milliseconds limit);

// The background task of a computer: a pass at once, then one after every change of the applied
// state, which wakes it; it looks again every `poll` besides, and sees that the service is gone.
// Ends at once on a device without the log, and once the service is gone.
network::Task<void> follow_applied_state(
    std::weak_ptr<NodeService> service,
    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Whether this node is among the nodes (voters and learners) of the log's current Raft membership.
bool in_raft_membership(const consensus::transport::RaftInstance& raft);

// Signs and broadcasts one gossip message that carries the plan: a ClusterPlan when this device
// keeps the log, holds the cluster key and the state names an anchor; a plain Plan otherwise.
// Nothing without a subscribed topic; a failed broadcast is dropped.
network::Task<void> gossip_cluster_plan(std::shared_ptr<NodeService> service,
                                        v1::PlacementPlan plan);

// What the cluster state keeps of a plan, and the log apply's reading of a plan's bytes.
using ledger::known_of_plan;
using ledger::read_plan_facts;

}  // namespace tavrin::service::node
