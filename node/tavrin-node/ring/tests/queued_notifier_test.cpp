#include "tavrin/ring/queued_notifier.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/test_support/run.hpp"

namespace tavrin::ring {
namespace {

// What the stream gave, each step as "q<ahead>" or "p<piece>", until it ended.
network::Task<std::vector<std::string>> read_all(AskStepChannel::Stream& stream) {
  std::vector<std::string> got;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return got;
    if (!*item) co_return got;
    if (const auto* q = (*item)->queued())
      got.push_back("q" + std::to_string(q->ahead));
    else if (const auto* p = (*item)->piece())
      got.push_back("p" + *p);
  }
}

v1::AskResponse piece(std::string text) {
  v1::AskResponse step;
  step.set_piece(std::move(text));
  return step;
}

// The count saturates at 32 bits; the steps land between the pieces in the order posted, from any
// thread; the notifier alone keeps the stream open, and letting it go ends the stream.
TEST(QueuedNotifier, PostsClampedStepsInOrderAndKeepsTheStreamOpen) {
  test_support::run_async([]() -> network::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [sender, stream] = AskStepChannel::make(ex);
    auto notifier = queued_notifier_callback(sender);
    (void)sender.send(piece("a"));
    (*notifier)(0);
    std::thread([n = notifier] {
      for (std::uint64_t ahead : std::initializer_list<std::uint64_t>{
               4'294'967'294ull, 4'294'967'295ull, 4'294'967'296ull,
               std::numeric_limits<std::uint64_t>::max()})
        (*n)(static_cast<std::size_t>(ahead));
    }).join();
    (void)sender.send(piece("b"));
    { auto gone = std::move(sender); }  // the answer's own sender goes first
    (*notifier)(2);
    notifier.reset();
    const std::vector<std::string> got = co_await read_all(stream);
    const std::vector<std::string> want = {
        "pa", "q0", "q4294967294", "q4294967295", "q4294967295", "q4294967295", "pb", "q2"};
    EXPECT_EQ(got, want);
  });
}

TEST(QueuedNotifier, ADroppedStreamOrAHandedOverNotifierPostsNothingMore) {
  test_support::run_async([]() -> network::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {  // the asker went away: the post is dropped in silence
      auto [sender, stream] = AskStepChannel::make(ex);
      QueuedNotifier notifier(sender);
      { auto dropped = std::move(stream); }
      notify_queued(notifier, 5);
    }
    {  // handed over for a last call: it posts, then its sender is gone at once
      auto [sender, stream] = AskStepChannel::make(ex);
      QueuedNotifier notifier(std::move(sender));
      notify_queued(std::move(notifier), 7);
      notifier(8);  // released: nothing
      const std::vector<std::string> got = co_await read_all(stream);
      EXPECT_EQ(got, std::vector<std::string>{"q7"});
    }
  });
}

}  // namespace
}  // namespace tavrin::ring
