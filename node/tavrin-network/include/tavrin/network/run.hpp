#pragma once
// Running one coroutine to its end on a single-threaded io_context, bounded in time, and pausing
// one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>

#include "tavrin/network/endpoint.hpp"

namespace tavrin::network {

// Runs `body` on `io` until it ends or `limit` has passed; true when it ended. The loop then runs
// on for `settle` so that closing connections can finish. An exception that ends the body is
// thrown again here.
inline bool run_to_end(boost::asio::io_context& io, std::function<Task<void>()> body,
                       std::chrono::milliseconds limit,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(0),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(step);
  if (settle.count() > 0) io.run_for(settle);
  if (error) std::rethrow_exception(error);
  return done;
}

// Sleeps on the current executor; a cancelled sleep simply ends early.
inline Task<void> sleep_for(std::chrono::nanoseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace tavrin::network
