// Loopback endpoints for tests.
#include "tavrin/test_support/loopback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavrin::test_support {

network::SocketAddr loopback(unsigned short port) {
  return network::SocketAddr(network::asio::ip::make_address("127.0.0.1"), port);
}

std::shared_ptr<network::Endpoint> bind_loopback(network::asio::any_io_executor executor,
                                                 LoopbackOptions options) {
  network::EndpointConfig config{std::move(options.key),
                                 loopback(options.port),
                                 std::move(options.relays),
                                 nullptr,
                                 std::move(options.alpns),
                                 options.incoming,
                                 nullptr};
  auto ep = network::Endpoint::bind(std::move(executor), std::move(config));
  // A failed bind marks the test as failed but lets it run on, so the caller may receive a null
  // pointer.
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

network::NodeAddr direct_address(const network::Endpoint& endpoint) {
  return network::NodeAddr{endpoint.id(), {endpoint.local_addr()}, {}};
}

MemberEndpoint serve_to_members(network::asio::any_io_executor executor,
                                const network::NodeKey& key,
                                const std::shared_ptr<network::AddressBook>& book,
                                const std::shared_ptr<network::MemberSet>& members,
                                std::string alpn,
                                std::shared_ptr<network::ProtocolHandler> handler) {
  auto endpoint = network::Endpoint::bind(
      executor, network::EndpointConfig{key, loopback(), {}, book, {}, {}, nullptr});
  // Unlike bind_loopback this throws, as the steps below all need a bound endpoint.
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  MemberEndpoint m{*endpoint, nullptr};
  book->set(direct_address(*m.endpoint));
  m.router = std::make_shared<network::Router>(m.endpoint);
  // The protocol is added before spawn, so the router starts with its handler in place.
  m.router->add(std::move(alpn),
                std::make_shared<network::MembersOnly>(std::move(handler), members));
  m.router->spawn();
  return m;
}

}  // namespace tavrin::test_support
