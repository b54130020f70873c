// Loopback endpoints for tests.
#include "tavrin/test_support/loopback.hpp"

#include <gtest/gtest.h>

namespace tavrin::test_support {

network::SocketAddr loopback(unsigned short port) {
  return network::SocketAddr(network::asio::ip::make_address("127.0.0.1"), port);
}

std::shared_ptr<network::Endpoint> bind_loopback(network::asio::any_io_executor executor, LoopbackOptions options) {
  network::EndpointConfig config{std::move(options.key), loopback(options.port), std::move(options.relays), nullptr,
                             std::move(options.alpns), options.incoming, nullptr};
  auto ep = network::Endpoint::bind(std::move(executor), std::move(config));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

network::NodeAddr direct_address(const network::Endpoint& endpoint) {
  return network::NodeAddr{endpoint.id(), {endpoint.local_addr()}, {}};
}

}  // namespace tavrin::test_support
