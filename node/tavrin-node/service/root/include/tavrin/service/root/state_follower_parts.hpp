#pragma once
// The parts that the applied-state follower takes, made from the running service, and the plan
// forms the leader gossips.
#include <memory>

#include "tavrin/v1/plan.hpp"

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/log/state_follower.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The log, the members, the store, the views, the budget and the plan board of `service`; the
// parts hold the service while they are used. Only on a device with the cluster log.
log::StateFollowerParts state_follower_parts(const std::shared_ptr<NodeService>& service);
// The parts for one pass at a time, while the service lives.
log::StateFollowerSource state_follower_source(std::weak_ptr<NodeService> service);

// Signs and broadcasts one gossip message that carries the plan: a ClusterPlan when this device
// keeps the log, holds the cluster key and the state names an anchor; a plain Plan otherwise.
// Nothing without a subscribed topic; a failed broadcast is dropped.
network::Task<void> gossip_cluster_plan(std::shared_ptr<NodeService> service,
                                        v1::PlacementPlan plan);

}  // namespace tavrin::service::root
