// The page's jobs: a lane bounds how many of its calls run at once on the page's pool, and the stop
// closes every lane.
#include "tavrin/service/page/jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace tavrin::service::page::jobs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Six calls share a lane of two places on a pool of eight threads. The pool could run them all at
// once, so a peak of two can come only from the lane.
TEST(PageLanes, ALaneRunsAtMostItsPlacesAndEveryCallInTheEnd) {
  asio::thread_pool pool(8);
  asio::io_context io;
  Jobs jobs(pool.get_executor());
  auto lane = jobs.lane(2);
  std::mutex counting;
  int now = 0, most = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await lane->run([&] {
            {
              // The count is raised before it is compared, so `most` keeps the highest number of
              // calls inside at the same moment.
              std::lock_guard hold(counting);
              most = std::max(most, ++now);
            }
            // Sleeping outside the lock lets calls overlap; holding the lock here would keep the
            // peak at one.
            std::this_thread::sleep_for(50ms);
            std::lock_guard hold(counting);
            --now;
          });
          ++done;
        },
        asio::detached);
  // run() returns once all six coroutines have finished, so the totals can then be read without
  // the lock.
  io.run();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(most, 2);
  pool.join();
}

// With a single place, one that the throwing call failed to give back would keep the second call
// from ever running.
TEST(PageLanes, WhatACallThrowsReachesItsCaller) {
  asio::thread_pool pool(1);
  asio::io_context io;
  Jobs jobs(pool.get_executor());
  auto lane = jobs.lane(1);
  auto thrown = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        try {
          co_await lane->run([] { throw std::runtime_error("broken"); });
        } catch (const std::exception& e) {
          co_return e.what();
        }
        co_return "";
      },
      asio::use_future);
  // run() leaves the context stopped when its work runs out, so it needs a restart before the
  // second call.
  io.run();
  EXPECT_EQ(thrown.get(), "broken");
  // The place of the call that threw is free again.
  io.restart();
  bool ran = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await lane->run([&] { ran = true; }); },
      asio::detached);
  io.run();
  EXPECT_TRUE(ran);
  pool.join();
}

// A lane made before the stop and one made after it must both refuse. Making a lane still succeeds
// after the stop; the refusal comes as an exception from run().
TEST(PageLanes, TheStopClosesEveryLane) {
  asio::thread_pool pool(1);
  asio::io_context io;
  Jobs jobs(pool.get_executor());
  auto before = jobs.lane(4);
  jobs.stop();
  EXPECT_TRUE(jobs.stopped());
  auto after = jobs.lane(4);
  for (const auto& lane : {before, after}) {
    auto refused = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
          try {
            co_await lane->run([] {});
          } catch (const std::exception& e) {
            co_return e.what();
          }
          co_return "";
        },
        asio::use_future);
    // The second pass needs this restart, because the first run() left the context stopped.
    io.restart();
    io.run();
    EXPECT_EQ(refused.get(), kStopping);
  }
  pool.join();
}

}  // namespace
}  // namespace tavrin::service::page::jobs
