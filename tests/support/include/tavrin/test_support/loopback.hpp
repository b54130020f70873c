#pragma once
// QUIC endpoints for tests, bound on the loopback address.
#include <memory>
#include <string>
#include <vector>

#include "tavrin/net/endpoint.hpp"

namespace tavrin::test_support {

// 127.0.0.1 with the port (0: the system picks one).
net::SocketAddr loopback(unsigned short port = 0);

struct LoopbackOptions {
  net::NodeKey key = net::NodeKey::generate();
  unsigned short port = 0;
  std::vector<std::string> alpns;  // accepted protocols of incoming connections
  std::vector<net::Relay> relays;
  net::TransportSettings incoming{};
};

// An endpoint on the loopback address; a failed bind fails the test and gives null.
std::shared_ptr<net::Endpoint> bind_loopback(net::asio::any_io_executor executor, LoopbackOptions options = {});

// The endpoint's id with its one direct address.
net::NodeAddr direct_address(const net::Endpoint& endpoint);

}  // namespace tavrin::test_support
