// The stops of a start-up: the last deferred runs first, plain and awaited stops keep one order,
// each runs once, and a set of stops deferred into another runs in its place.
#include "tavrin/common/stops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void run_on_loop(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        ended = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ended);
}

// An awaited stop that really waits before it notes its name: a later stop must not start early.
Stops::Awaited waiting(std::string& log, char name) {
  return [&log, name]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    log += name;
  };
}

TEST(Stops, RunLastInFirstOutOnceWithAwaitedStopsInTheirPlace) {
  std::string log;
  run_on_loop([&]() -> asio::awaitable<void> {
    Stops stops;
    stops.defer([&] { log += 'a'; });
    stops.defer_awaited(waiting(log, 'b'));
    Stops inner;
    inner.defer([&] { log += 'c'; });
    inner.defer_awaited(waiting(log, 'd'));
    stops.defer_all(std::move(inner));
    stops.defer([&] { log += 'e'; });
    EXPECT_EQ(stops.size(), 4u);
    co_await stops.run();
    EXPECT_EQ(log, "edcba");
    EXPECT_EQ(stops.size(), 0u);
    co_await stops.run();
    EXPECT_EQ(log, "edcba") << "a stop runs once";
    // A set that gains a stop after a run runs only the new one.
    stops.defer([&] { log += 'f'; });
    co_await stops.run();
    EXPECT_EQ(log, "edcbaf");
  });
}

TEST(Stops, AStopDeferredWhileTheyRunRunsToo) {
  std::string log;
  run_on_loop([&]() -> asio::awaitable<void> {
    Stops stops;
    stops.defer([&] { log += 'a'; });
    stops.defer([&] {
      log += 'b';
      stops.defer([&] { log += 'c'; });
    });
    co_await stops.run();
    EXPECT_EQ(log, "bca");
  });
}

}  // namespace
}  // namespace tavrin
