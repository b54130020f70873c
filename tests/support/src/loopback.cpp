// Loopback endpoints for tests.
#include "tavrin/test_support/loopback.hpp"

#include <gtest/gtest.h>

namespace tavrin::test_support {

net::SocketAddr loopback(unsigned short port) {
  return net::SocketAddr(net::asio::ip::make_address("127.0.0.1"), port);
}

std::shared_ptr<net::Endpoint> bind_loopback(net::asio::any_io_executor executor, LoopbackOptions options) {
  net::EndpointConfig config{std::move(options.key), loopback(options.port), std::move(options.relays), nullptr,
                             std::move(options.alpns), options.incoming, nullptr};
  auto ep = net::Endpoint::bind(std::move(executor), std::move(config));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

net::NodeAddr direct_address(const net::Endpoint& endpoint) {
  return net::NodeAddr{endpoint.id(), {endpoint.local_addr()}, {}};
}

}  // namespace tavrin::test_support
