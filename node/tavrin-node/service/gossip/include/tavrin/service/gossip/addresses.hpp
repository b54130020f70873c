#pragma once
// A member's endpoint address as the address book keeps it, from what the member record or its
// gossip says: the start-up and the gossip handling build it the same way. Beside it, the other
// two pieces that every endpoint of this device starts from (the service's and a fetch's while
// the service is stopped): the stored relay list and local discovery.
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/discovery.hpp"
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

// The store's relay list, each line read as a relay address; the first that does not read fails.
Result<std::vector<network::Relay>> stored_relays(const device::StateStore& store);

// Local-network discovery of the node key under the service name "tavrin"; failures read
// "mDNS: <cause>".
[[nodiscard]] Result<std::shared_ptr<network::LocalDiscovery>> discovery_config(
    network::asio::any_io_executor executor, const network::NodeKey& key);

}  // namespace tavrin::service::gossip
