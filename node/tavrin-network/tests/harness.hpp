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

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::network::testing {

inline void run_async(std::function<Task<void>()> body,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  test_support::run_async(std::move(body), limit);
}

using test_support::loopback;

inline std::shared_ptr<Endpoint> must_bind(asio::any_io_executor ex, std::vector<std::string> alpns,
                                           std::vector<Relay> relays = {},
                                           TransportSettings incoming = {}) {
  return test_support::bind_loopback(
      std::move(ex), {NodeKey::generate(), 0, std::move(alpns), std::move(relays), incoming});
}

inline NodeAddr direct(const Endpoint& ep) { return test_support::direct_address(ep); }

}  // namespace tavrin::network::testing
