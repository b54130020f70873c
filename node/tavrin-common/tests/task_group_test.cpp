// The task group: closing cancels and waits for every task, nothing starts after, failures reach
// the handler, and a group may be dropped off its loop or after its loop's context.
#include "tavrin/common/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_then(std::chrono::milliseconds d, int& ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ++ended;
}

TEST(TaskGroup, CloseCancelsAndWaitsForEveryTask) {
  asio::io_context io;
  int ended = 0;
  bool closed = false;
  TaskGroup group(io.get_executor());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.spawn(sleep_then(1h, ended)));
  EXPECT_EQ(group.size(), 3u);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.close();
        closed = true;
        EXPECT_FALSE(group.spawn(sleep_then(1ms, ended)));
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ended, 3);  // cancelled waits end early, and the tasks run to their end
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, WaitLetsTasksFinishAndFailuresReachTheHandler) {
  asio::io_context io;
  int ended = 0;
  std::string failure;
  TaskGroup group(io.get_executor(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failure = x.what();
    }
  });
  group.spawn(sleep_then(10ms, ended));
  group.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }());
  bool waited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.wait();
        waited = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(waited);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(failure, "broken");
}

TEST(TaskGroup, DestroyingTheGroupCancelsItsTasks) {
  asio::io_context io;
  int ended = 0;
  {
    TaskGroup group(io.get_executor());
    group.spawn(sleep_then(1h, ended));
  }
  io.run_for(5s);
  EXPECT_EQ(ended, 1);
}

// The last owner of a group may let it go off its loop (another thread, or between runs) while a
// task has just ended there and its end is still on the way: the cancellation of the others must
// not reach the ended task's signal.
TEST(TaskGroup, DroppedOffItsLoopAsATaskEndsItCancelsTheOthers) {
  asio::io_context io;
  int ended = 0;
  {
    TaskGroup group(io.get_executor());
    group.spawn([](int& n) -> asio::awaitable<void> {
      ++n;
      co_return;
    }(ended));
    group.spawn(sleep_then(1h, ended));
    // One handler at a time until the first task's body has run: its end reaches the group only
    // at a later turn of the loop.
    while (ended == 0 && io.poll_one() == 1) {}
    ASSERT_EQ(ended, 1);
    ASSERT_EQ(group.size(), 2u);
  }
  io.run_for(5s);
  EXPECT_EQ(ended, 2);
}

// A part that owns a group may be dropped after the loop it ran on (a test, or a program, that
// keeps the part): the group, closed or not, must not touch the gone context then.
TEST(TaskGroup, AGroupMayOutliveItsContext) {
  int ended = 0;
  std::optional<TaskGroup> closed, never_closed;
  {
    asio::io_context io;
    closed.emplace(io.get_executor());
    never_closed.emplace(io.get_executor());
    closed->spawn(sleep_then(1h, ended));
    never_closed->spawn(sleep_then(1ms, ended));
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await closed->close(); }, asio::detached);
    io.run_for(5s);
  }
  EXPECT_EQ(ended, 2);
  closed.reset();
  never_closed.reset();
}

}  // namespace
}  // namespace tavrin
