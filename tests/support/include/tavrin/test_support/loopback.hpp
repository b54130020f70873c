#pragma once
// QUIC endpoints for tests, bound on the loopback address.
#include <memory>
#include <string>
#include <vector>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::test_support {

// 127.0.0.1 with the port (0: the system picks one).
network::SocketAddr loopback(unsigned short port = 0);

struct LoopbackOptions {
  network::NodeKey key = network::NodeKey::generate();
  unsigned short port = 0;
  std::vector<std::string> alpns;  // accepted protocols of incoming connections
  std::vector<network::Relay> relays;
  network::TransportSettings incoming{};
};

// An endpoint on the loopback address; a failed bind fails the test and gives null.
std::shared_ptr<network::Endpoint> bind_loopback(network::asio::any_io_executor executor,
                                                 LoopbackOptions options = {});

// The endpoint's id with its one direct address.
network::NodeAddr direct_address(const network::Endpoint& endpoint);

// A member's endpoint on loopback, made known to `book`, whose router serves `alpn` with `handler`
// to the members of `members` only. A failed bind throws.
struct MemberEndpoint {
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::Router> router;
};
MemberEndpoint serve_to_members(network::asio::any_io_executor executor,
                                const network::NodeKey& key,
                                const std::shared_ptr<network::AddressBook>& book,
                                const std::shared_ptr<network::MemberSet>& members,
                                std::string alpn,
                                std::shared_ptr<network::ProtocolHandler> handler);

}  // namespace tavrin::test_support
