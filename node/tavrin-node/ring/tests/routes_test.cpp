// Frames that come back to the head reach the request they belong to, and only while it listens;
// a request's route closes its work record however the request ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrin/ring/routes.hpp"

using namespace tavrin::ring;

namespace {

RoutedFrame frame(std::uint64_t request, std::uint32_t position) {
  RoutedFrame f;
  f.header.request_id = request;
  f.header.position = position;
  f.payload = {1, 2, 3};
  return f;
}

bool deliver(boost::asio::io_context& io, const RoutesMap& map, RoutedFrame f) {
  bool delivered = false;
  boost::asio::co_spawn(
      io, [&, f]() -> Task<void> { delivered = co_await deliver_to_route(map, f); },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  return delivered;
}

}  // namespace

TEST(Routes, FramesReachTheirRequestOnlyWhileItListens) {
  boost::asio::io_context io;
  auto map = std::make_shared<RoutesMap>();
  auto work = std::make_shared<WorkAccounting>();
  {
    auto a = open_route(map, work, io.get_executor(), 7);
    auto b = open_route(map, work, io.get_executor(), 8);
    EXPECT_TRUE(deliver(io, *map, frame(7, 1)));
    EXPECT_TRUE(deliver(io, *map, frame(8, 2)));
    EXPECT_FALSE(deliver(io, *map, frame(9, 3)));  // never opened
    auto got = a.receiver.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.position, 1u);
    EXPECT_FALSE(a.receiver.try_receive());
    EXPECT_EQ(b.receiver.try_receive()->header.position, 2u);

    // Work counted for a request that then fails is closed when its route goes.
    work->add_work(7, WorkCounts{.layer_tokens = 5});
  }
  EXPECT_EQ(map->size(), 0u);
  EXPECT_FALSE(deliver(io, *map, frame(7, 4)));  // ended
  auto finished = work->finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, 7u);
  EXPECT_EQ(finished[0].second.layer_tokens, 5u);

  // A request that finished normally closed its record itself: closing the route records nothing
  // more.
  {
    auto c = open_route(map, work, io.get_executor(), 10);
    work->add_work(10, WorkCounts{.tokens_sent = 1});
    (void)work->finish_request_work(10);
  }
  EXPECT_EQ(work->finished().size(), 2u);
}

TEST(Routes, ReopeningAnIdReplacesTheRouteAndAFullRouteHoldsTheRouterBack) {
  boost::asio::io_context io;
  auto map = std::make_shared<RoutesMap>();
  auto work = std::make_shared<WorkAccounting>();
  auto first = open_route(map, work, io.get_executor(), 5);
  auto second = open_route(map, work, io.get_executor(), 5);
  // The first route's last sending end is gone: its request sees a closed route.
  EXPECT_TRUE(first.receiver.closed());
  EXPECT_TRUE(deliver(io, *map, frame(5, 1)));
  EXPECT_TRUE(second.receiver.try_receive());
  // Closing either guard removes whatever is registered under the id.
  first.guard.release();
  EXPECT_EQ(map->size(), 0u);
  EXPECT_TRUE(second.receiver.closed());

  auto full = open_route(map, work, io.get_executor(), 6);
  for (std::uint32_t i = 0; i < kRouteCapacity; ++i) ASSERT_TRUE(deliver(io, *map, frame(6, i)));
  bool late = false;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { late = co_await deliver_to_route(*map, frame(6, 999)); },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(30));
  io.restart();
  EXPECT_FALSE(late);
  EXPECT_EQ(full.receiver.size(), kRouteCapacity);
  EXPECT_EQ(full.receiver.try_receive()->header.position, 0u);
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(late);
}
