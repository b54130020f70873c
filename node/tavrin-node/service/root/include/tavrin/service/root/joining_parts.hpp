#pragma once
// The parts that the joining operations and the join protocol take, made from the running service.
#include <memory>

#include "tavrin/service/joining/invitation_group.hpp"
#include "tavrin/service/joining/join_handler.hpp"
#include "tavrin/service/joining/parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// The keys, stores, peers, cluster log, invitations and door of `service`; the parts hold the
// service while they are used.
joining::JoiningParts joining_parts(const std::shared_ptr<NodeService>& service);
// The joining parts, with the events, the gossip, the group placement and the cluster log that a
// join changes.
joining::JoinAcceptance join_acceptance(const std::shared_ptr<NodeService>& service);
// The group placement's parts for one try at a time, while the service lives.
joining::GroupPlacementSource group_placement_source(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::root
