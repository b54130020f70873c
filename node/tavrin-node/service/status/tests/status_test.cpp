// The event broadcast and the announce wake-up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/views.hpp"

using namespace tavrin;
using namespace tavrin::service::status;

TEST(Events, ReceiversSeeLaterEventsAndAFullQueueDropsTheOldest) {
  boost::asio::io_context io;
  EventChannel channel;
  channel.send(event::ClusterChanged{});  // before anyone listens: lost
  auto a = channel.subscribe(io.get_executor());
  auto b = channel.subscribe(io.get_executor());
  NodeId id{};
  id.bytes[0] = 5;
  channel.send(event::Joined{id});
  for (std::size_t i = 0; i < kEventRoom; ++i) channel.send(event::Left{id});
  std::vector<std::size_t> kinds;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto first = co_await a->next();
        kinds.push_back(first ? first->index() : 99);
        auto other = co_await b->next();
        kinds.push_back(other ? other->index() : 99);
        a->close();
        std::size_t n = 0;
        while (co_await a->next()) ++n;
        kinds.push_back(n);
      },
      boost::asio::detached);
  io.run();
  // Both lost the Joined event to the full queue; a closed receiver still hands out what it holds.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{3, 3, kEventRoom - 1}));
  EXPECT_EQ(b->take_lost(), 1u);
  EXPECT_EQ(b->take_lost(), 0u);
}

// A raise before the wait is kept once; several raises wake one wait; a wait without a raise
// loses to a timer (and is cancelled by it).
TEST(Announce, KeepsOneRaiseAndWakesOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  Announce announce(io.get_executor());
  std::vector<int> wins;
  announce.raise();
  announce.raise();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
          auto r = co_await (announce.wait() || timer.async_wait(boost::asio::use_awaitable));
          wins.push_back(static_cast<int>(r.index()));
        }
        boost::asio::steady_timer later(io, std::chrono::milliseconds(20));
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              co_await later.async_wait(boost::asio::use_awaitable);
              announce.raise();
            },
            boost::asio::detached);
        boost::asio::steady_timer timer(io, std::chrono::seconds(30));
        auto r = co_await (announce.wait() || timer.async_wait(boost::asio::use_awaitable));
        wins.push_back(static_cast<int>(r.index()));
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(wins, (std::vector<int>{0, 1, 0}));
}
