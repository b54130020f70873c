// The layer that runs a route's handler and its stream's chunks on the executor that owns what they
// reach, awaited from another one as the HTTP servers' threads await it. Both executors are driven
// step by step from the test's thread, so that each order of events is made exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/on_executor.hpp"

namespace tavrin::api::on_executor_test {
namespace {

namespace net = boost::asio;
using Chunk = std::optional<std::string>;

// What a stream's wait for its next chunk ended with, as the awaiting side saw it.
struct Waited {
  bool ended = false;
  std::exception_ptr error;
  Chunk chunk;
};

class OnExecutor : public ::testing::Test {
 protected:
  // Runs what both executors have ready until neither has more.
  void settle() {
    while (caller_.poll() + loop_.poll() > 0) {}
  }

  // The answer of `inner` behind the layer, awaited from the caller's executor.
  Response answer(Handler inner) {
    Handler layered = on_executor(loop_.get_executor())(std::move(inner));
    std::optional<Response> got;
    net::co_spawn(caller_, layered(Request{}), [&](std::exception_ptr e, Response r) {
      EXPECT_FALSE(e);
      got = std::move(r);
    });
    settle();
    EXPECT_TRUE(got);
    return got ? std::move(*got) : Response{};
  }

  // A wait for the next chunk of `stream`, begun on the caller's executor and cancelled through
  // `cancel`, which the caller's side owns as the server's wait for a chunk owns its own.
  void wait_for_chunk(const BodyChunks& stream, net::cancellation_signal& cancel, Waited& waited) {
    net::co_spawn(
        caller_, stream(),
        net::bind_cancellation_slot(cancel.slot(), [&waited](std::exception_ptr e, Chunk chunk) {
          waited = {true, e, std::move(chunk)};
        }));
  }

  net::io_context caller_;
  net::io_context loop_;
  // Kept from stopping when they run out of work, so that each can be driven again.
  net::executor_work_guard<net::io_context::executor_type> caller_work_ =
      net::make_work_guard(caller_);
  net::executor_work_guard<net::io_context::executor_type> loop_work_ = net::make_work_guard(loop_);
};

// A chunk that waits until it is cancelled.
net::awaitable<Chunk> waits_for_ever() {
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(net::use_awaitable);
  co_return "late";
}

TEST_F(OnExecutor, TheHandlerAndItsChunksRunThereAndACancelledWaitEndsThere) {
  const auto on_loop = loop_.get_executor();
  bool chunk_on_loop = false;
  Response response = answer([&](Request) -> net::awaitable<Response> {
    Response r;
    r.status = on_loop.running_in_this_thread() ? 200 : 500;
    r.stream = [&]() -> net::awaitable<Chunk> {
      chunk_on_loop = on_loop.running_in_this_thread();
      co_return "chunk";
    };
    co_return r;
  });
  EXPECT_EQ(response.status, 200u);
  ASSERT_TRUE(response.stream);

  net::cancellation_signal cancel;
  Waited first;
  wait_for_chunk(response.stream, cancel, first);
  settle();
  EXPECT_TRUE(first.ended);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.chunk, "chunk");
  EXPECT_TRUE(chunk_on_loop);

  // A caller that stops waiting (its client went away) ends a chunk that would wait for ever.
  response.stream = [] { return waits_for_ever(); };
  Waited second;
  wait_for_chunk(response.stream, cancel, second);
  settle();
  EXPECT_FALSE(second.ended);
  cancel.emit(net::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(second.ended);
  EXPECT_TRUE(second.error);
}

TEST_F(OnExecutor, AWaitCancelledJustAsItsChunkCameLeavesNothingThatReachesBack) {
  // The server's wait for a chunk races the watch on its client; the client went away just as the
  // chunk was made on the loop: the cancellation and the chunk pass each other, and the caller's
  // side of the wait is gone before the loop runs again.
  Response response = answer([](Request) -> net::awaitable<Response> {
    Response r;
    r.stream = []() -> net::awaitable<Chunk> { co_return "chunk"; };
    co_return r;
  });
  ASSERT_TRUE(response.stream);
  auto cancel = std::make_unique<net::cancellation_signal>();
  Waited waited;
  wait_for_chunk(response.stream, *cancel, waited);
  caller_.poll();  // the wait has begun: the chunk is asked for on the loop
  net::post(caller_, [&] { cancel->emit(net::cancellation_type::terminal); });
  loop_.poll();    // the chunk is made, and handed to the caller after the cancellation
  caller_.poll();  // the cancellation, then the chunk: the wait has ended
  EXPECT_TRUE(waited.ended);
  cancel.reset();
  settle();  // what the cancellation left for the loop touches nothing of the wait
  EXPECT_TRUE(waited.ended);
}

}  // namespace
}  // namespace tavrin::api::on_executor_test
