// The bounded queue of tasks: its weight bound and the handles of its sending side that do not
// hold it open.
#include "tavrin/common/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "tavrin/test_support/run.hpp"

using tavrin::make_channel;
using tavrin::Sender;

namespace {

// Lets the other tasks on the loop run for a while.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

// A queue bounded by weight as well as count: items go in while their summed weight fits, an
// empty queue takes one item of any weight, and a waiting send goes on once the receiver takes.
TEST(Channel, BoundsItsItemsWeight) {
  tavrin::test_support::run_async([]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch =
        make_channel<int>(ex, 8, 10, [](const int& v) { return static_cast<std::size_t>(v); });
    EXPECT_TRUE(ch.sender.try_send(4));
    EXPECT_TRUE(ch.sender.try_send(6));
    EXPECT_FALSE(ch.sender.try_send(1));
    EXPECT_TRUE(ch.sender.try_send(0));  // weightless items count only against the count
    EXPECT_EQ(ch.receiver.weight(), 10u);
    EXPECT_EQ(*ch.receiver.try_receive(), 4);
    EXPECT_FALSE(ch.sender.try_send(5));
    EXPECT_TRUE(ch.sender.try_send(4));
    bool sent = false;
    auto waiting = [&](Sender<int> tx) -> boost::asio::awaitable<void> {
      sent = co_await tx.send(3);
    };
    boost::asio::co_spawn(ex, waiting(ch.sender), boost::asio::detached);
    co_await pause(std::chrono::milliseconds(20));
    EXPECT_FALSE(sent);
    EXPECT_EQ(*ch.receiver.try_receive(), 6);
    co_await pause(std::chrono::milliseconds(20));
    EXPECT_TRUE(sent);
    while (ch.receiver.try_receive()) {}
    EXPECT_EQ(ch.receiver.weight(), 0u);
    EXPECT_TRUE(ch.sender.try_send(100));
    EXPECT_FALSE(ch.sender.try_send(1));
  });
}

// A weak handle of a queue's sending side gives a sender while the queue is open, and does not keep
// it open: once the last sender goes, the receiver sees the end after what was queued.
TEST(Channel, AWeakSenderDoesNotHoldTheQueueOpen) {
  tavrin::test_support::run_async([]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = make_channel<int>(ex, 8);
    auto weak = ch.sender.weak();
    auto locked = weak.lock();
    EXPECT_TRUE(locked.valid() && locked.try_send(1));
    locked.reset();
    ch.sender.reset();
    EXPECT_FALSE(weak.lock().valid());
    EXPECT_EQ(co_await ch.receiver.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await ch.receiver.receive(), std::nullopt);
    auto open = make_channel<int>(ex, 8);
    auto gone = open.sender.weak();
    open.receiver.close();
    EXPECT_FALSE(gone.lock().valid());
  });
}
