#pragma once
// Runs one test coroutine on its own single-threaded io_context, bounded in time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "tavrin/network/run.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::network::testing {

inline void run_async(std::function<Task<void>()> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  // Let closing connections and loops wind down after the body.
  bool done = run_to_end(io, std::move(body), limit, std::chrono::milliseconds(20));
  ASSERT_TRUE(done) << "the test did not finish in " << limit.count() << " s";
}

inline SocketAddr loopback(unsigned short port = 0) { return SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

inline std::shared_ptr<Endpoint> must_bind(asio::any_io_executor ex, std::vector<std::string> alpns,
                                           std::vector<Relay> relays = {}, TransportSettings incoming = {}) {
  EndpointConfig config{NodeKey::generate(), loopback(), std::move(relays), nullptr, std::move(alpns), incoming, nullptr};
  auto ep = Endpoint::bind(ex, std::move(config));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

inline NodeAddr direct(const Endpoint& ep) { return NodeAddr{ep.id(), {ep.local_addr()}, {}}; }

}  // namespace tavrin::network::testing
