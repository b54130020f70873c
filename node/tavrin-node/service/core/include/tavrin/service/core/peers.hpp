#pragma once
// The peers: the device's endpoint, the cluster's members and their addresses, the relays, and
// the sending half of the cluster's gossip topic (none while it is not subscribed).
#include <memory>
#include <utility>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/relay.hpp"

namespace tavrin::service::core {

class Peers {
 public:
  struct Parts {
    std::shared_ptr<network::Endpoint> endpoint;
    std::shared_ptr<network::MemberSet> members;
    std::shared_ptr<network::AddressBook> addresses;
    std::shared_ptr<const std::vector<network::Relay>> relays;
    std::shared_ptr<network::GossipSender> gossip;
  };
  explicit Peers(Parts parts) : parts_(std::move(parts)) {}

  const std::shared_ptr<network::Endpoint>& endpoint() const { return parts_.endpoint; }
  const std::shared_ptr<network::MemberSet>& members() const { return parts_.members; }
  const std::shared_ptr<network::AddressBook>& addresses() const { return parts_.addresses; }
  const std::vector<network::Relay>& relays() const { return *parts_.relays; }
  const std::shared_ptr<network::GossipSender>& gossip() const { return parts_.gossip; }

 private:
  Parts parts_;
};

}  // namespace tavrin::service::core
