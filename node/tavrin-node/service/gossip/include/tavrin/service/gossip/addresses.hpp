#pragma once
// A member's endpoint address as the address book keeps it, from what the member record or its
// gossip says: the start-up and the gossip handling build it the same way.
#include <string>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/relay.hpp"

namespace tavrin::service::gossip {

// A member's endpoint address: its direct addresses, then its own relay when that reads as a
// relay address, else every relay of the cluster.
network::NodeAddr member_node_addr(const NodeId& id, const std::vector<network::SocketAddr>& direct,
                                   const std::string& relay_text,
                                   const std::vector<network::Relay>& cluster_relays);

// The texts that read as socket addresses, in order; the others are skipped.
std::vector<network::SocketAddr> socket_addrs_of(const std::vector<std::string>& texts);

}  // namespace tavrin::service::gossip
