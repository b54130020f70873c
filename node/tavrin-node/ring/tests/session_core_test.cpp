// A ring node's decisions on its sessions, as tables: no engine, no socket, no clock.
#include "tavrin/ring/session_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavrin::ring {
namespace {

HiddenFrameHeader frame(std::uint16_t flags) {
  auto h = make_frame_header(DType::F16, flags, 5, 0, 0, 1, 8);
  EXPECT_TRUE(h);
  return *h;
}

TEST(SessionCore, EachFrameAsksOneTaskOfTheNode) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    std::size_t window;
    bool live_here;
    FrameTask task;
  };
  const std::vector<Case> cases = {
      {"hidden rows from the previous node", 0, 0, false, FrameTask::run_rows},
      {"rows of a request this node runs live", 0, 1, true, FrameTask::run_rows},
      {"the head's tokens, copied to its replica", kTokens | kCopy, 0, false,
       FrameTask::run_tokens},
      {"a replica's copy of rows", kCopy, 0, false, FrameTask::run_rows},
      {"a copy of a request this node took over and runs live", kCopy, 0, true, FrameTask::ignore},
      {"a spot check of the live node's result", kSpotCheckFlags, 0, true, FrameTask::check_spot},
      {"a cache-lost marker", kCacheLost, 0, false, FrameTask::pass_marker},
      {"a copy of a cache-lost marker", kCacheLost | kCopy, 0, false, FrameTask::ignore},
      {"a fork", kControl, 1, false, FrameTask::control},
      {"a copy of a fork, though the request runs here", kControl | kCopy, 1, true,
       FrameTask::control},
      {"a window the node does not hold", 0, 2, false, FrameTask::no_window},
      {"a marker for a window the node does not hold", kCacheLost, 2, false, FrameTask::no_window},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_task(frame(c.flags), c.window, 2, c.live_here), c.task) << c.name;
}

// A next link that ended is mended by sending its frames to the next node's replica only while it
// is the link that ended and frames passed on have not come round.
TEST(SessionCore, ALostNextLinkSendsItsFramesAgainOnlyWhileItIsTheLinkThatEnded) {
  struct Case {
    const char* name;
    std::uint64_t takeovers_now, ended;
    bool closed, passed_on, resend;
  };
  const std::vector<Case> cases = {
      {"the link ended with frames unanswered", 0, 0, true, true, true},
      {"a replica took the link over since", 1, 0, true, true, false},
      {"the link is open again (connected anew)", 0, 0, false, true, false},
      {"every frame passed on came round", 2, 2, true, false, false},
      {"the replica's link ended too", 3, 3, true, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resend_after_next_link_ended(c.takeovers_now, c.ended, c.closed, c.passed_on),
              c.resend)
        << c.name;
}

TEST(SessionCore, AnEndedSessionHoldsKeepsOrForgetsItsConversations) {
  const std::unordered_set<std::uint64_t> seen{1, 2, 3, 4};
  const std::unordered_set<std::uint64_t> keep{2, 4};
  const auto elsewhere = [](std::uint64_t id) { return id == 4; };  // another session has it

  auto settled = settle_session(seen, keep, false, elsewhere);
  EXPECT_TRUE(settled.held.empty());
  EXPECT_EQ(settled.kept, std::vector<std::uint64_t>{2});
  EXPECT_EQ(settled.forgotten, (std::set<std::uint64_t>{1, 3}));

  // Held for a replica of the previous node that may carry them on, each with its keep flag.
  settled = settle_session(seen, keep, true, elsewhere);
  std::sort(settled.held.begin(), settled.held.end());
  const std::vector<std::pair<std::uint64_t, bool>> held{{1, false}, {2, true}, {3, false}};
  EXPECT_EQ(settled.held, held);
  EXPECT_TRUE(settled.kept.empty());
  EXPECT_TRUE(settled.forgotten.empty());
}

}  // namespace
}  // namespace tavrin::ring
