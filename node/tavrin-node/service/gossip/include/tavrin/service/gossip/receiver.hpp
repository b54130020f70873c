#pragma once
// The gossip receiver task and the one way this device says something on the topic.
#include <memory>

#include "tavrin/v1/membership.hpp"

#include "tavrin/network/gossip.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/gossip/apply.hpp"

namespace tavrin::service::gossip {

// Takes the topic's events one at a time until the stream ends: a neighbour that came up wakes
// the telemetry publisher and, like one that went down, is a Neighbour event; a message is
// verified and applied before the next event is taken, or dropped and counted.
network::Task<void> run_gossip_receiver(GossipParts parts,
                                        std::shared_ptr<network::GossipReceiver> receiver);

// Signs the payload at the current time and hands it to the topic; a failed broadcast is dropped
// (nobody retries it).
network::Task<void> broadcast_gossip(network::GossipSender& sender, const network::NodeKey& key,
                                     const v1::GossipPayload& payload);

}  // namespace tavrin::service::gossip
