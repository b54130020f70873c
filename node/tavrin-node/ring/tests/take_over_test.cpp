// The decisions of a link that loses its next node, without sockets or clocks: what counts as
// sent, how often the replica is dialled, what a next link's end means and what a node does about
// it, and the conversations held for a previous node's replica.
#include <gtest/gtest.h>

#include "tavrin/network/link.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/links.hpp"
#include "tavrin/ring/take_over.hpp"

using namespace tavrin::ring;
using tavrin::network::CloseInfo;

TEST(RingTakeOver, TokensCountAsSentExceptForMarkersAndResentFrames) {
  struct Case {
    std::uint16_t flags;
    bool after_take_over, counted;
  };
  for (const auto& c :
       std::vector<Case>{{0, false, true},
                         {kKeep | kToOutputHead, false, true},
                         {kCacheLost, false, false},
                         {kResent, false, false},
                         {0, true, true},
                         {kCacheLost, true, true},  // a marker delivered after a take-over counts
                         {kResent, true, false},
                         {kResent | kCacheLost, true, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "flags " << c.flags << " after take-over " << c.after_take_over);
    EXPECT_EQ(counts_as_sent(c.flags, c.after_take_over), c.counted);
  }
}

TEST(RingTakeOver, TheReplicaIsDialledElevenTimesAtMost) {
  ReplicaDials dials;
  int dialled = 1;
  while (dials.again()) ++dialled;
  EXPECT_EQ(dialled, 11);
  EXPECT_EQ(dials.retries(), 10u);
  EXPECT_FALSE(dials.again());
}

// Only the silent-peer watch among this node's own closes means the next node is gone; a peer's
// ring-broken close is passed on with its reason.
TEST(RingTakeOver, WhatTheEndOfANextLinkMeans) {
  using K = CloseInfo::Kind;
  struct Case {
    std::optional<CloseInfo> info;
    NextLinkEnd end;
    OnNextEnd with_replica, without_replica;
  };
  const std::vector<Case> cases{
      {CloseInfo{K::application, false, 0, "session over"}, NextLinkEnd::ours, OnNextEnd::nothing,
       OnNextEnd::nothing},
      {CloseInfo{K::application, false, 0, "replaced by the replica"}, NextLinkEnd::ours,
       OnNextEnd::nothing, OnNextEnd::nothing},
      {CloseInfo{K::endpoint, false, 0, "the endpoint was closed"}, NextLinkEnd::ours,
       OnNextEnd::nothing, OnNextEnd::nothing},
      {CloseInfo{K::application, false, tavrin::network::kCloseSilent, "the peer went silent"},
       NextLinkEnd::gone, OnNextEnd::take_over, OnNextEnd::end_answers},
      {CloseInfo{K::idle, false, 0, "nothing arrived within the idle time-out"}, NextLinkEnd::gone,
       OnNextEnd::take_over, OnNextEnd::end_answers},
      {CloseInfo{K::transport, true, 1, "reset"}, NextLinkEnd::gone, OnNextEnd::take_over,
       OnNextEnd::end_answers},
      {CloseInfo{K::application, true, 0, "the endpoint is closing"}, NextLinkEnd::left,
       OnNextEnd::take_over, OnNextEnd::end_answers},
      {CloseInfo{K::application, true, kCloseRingBroken, "beyond"}, NextLinkEnd::broken_beyond,
       OnNextEnd::end_answers, OnNextEnd::end_answers},
      {std::nullopt, NextLinkEnd::gone, OnNextEnd::take_over, OnNextEnd::end_answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info ? c.info->text() : std::string("no close info"));
    const auto end = next_link_end(c.info);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(on_next_end(end, true), c.with_replica);
    EXPECT_EQ(on_next_end(end, false), c.without_replica);
  }
  EXPECT_EQ(broken_reason(CloseInfo{K::application, true, kCloseRingBroken,
                                    "the next node is gone far away"}),
            "the next node is gone far away");
  EXPECT_EQ(broken_reason(CloseInfo{K::application, true, kCloseRingBroken, ""}), kNoStandIn);
  EXPECT_EQ(broken_reason(std::nullopt), kNoStandIn);

  // Only the other device's own close as not ready means its ring has yet to start.
  EXPECT_TRUE(
      closed_as_not_ready(CloseInfo{K::application, true, kCloseNotReady, "no ring runs here"}));
  EXPECT_FALSE(closed_as_not_ready(CloseInfo{K::application, false, kCloseNotReady, ""}));
  EXPECT_FALSE(closed_as_not_ready(CloseInfo{K::application, true, kCloseRingBroken, ""}));
  EXPECT_FALSE(closed_as_not_ready(CloseInfo{K::transport, true, kCloseNotReady, ""}));
  EXPECT_FALSE(closed_as_not_ready(std::nullopt));
}

// Held conversations go once a frame of another session adopts them, or after the hold, each then
// kept or forgotten as its own session would have done.
TEST(RingTakeOver, StrandedConversationsWaitForTheReplica) {
  StrandedRequests s;
  const StrandedRequests::TimePoint t0{};
  s.hold(1, false, t0);
  s.hold(2, true, t0);
  s.hold(3, false, t0 + std::chrono::seconds(10));
  s.adopt(1);
  EXPECT_FALSE(s.holds(1));
  EXPECT_TRUE(s.expire(t0 + kStrandedHold - std::chrono::milliseconds(1)).empty());
  auto first = s.expire(t0 + kStrandedHold);
  EXPECT_EQ(first.keep, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(first.forget.empty());
  EXPECT_TRUE(s.holds(3));
  auto second = s.expire(t0 + kStrandedHold + std::chrono::seconds(10));
  EXPECT_EQ(second.forget, std::set<std::uint64_t>{3});
  EXPECT_FALSE(s.holds(3));
}

// A session's conversations when its previous node's links end: settled after a clean close;
// held after an unclean one when another session may carry them on (a replica of the previous
// node through a link of its own) or this node may (the session only ran copies).
TEST(RingTakeOver, ASessionsConversationsAreHeldWhenAnotherMayCarryThemOn) {
  struct Case {
    bool clean, ran_live, several_previous;
    AtSessionEnd want;
  };
  for (const auto& c : std::vector<Case>{{true, true, true, AtSessionEnd::settle},
                                         {true, false, false, AtSessionEnd::settle},
                                         {false, true, false, AtSessionEnd::settle},
                                         {false, true, true, AtSessionEnd::hold},
                                         {false, false, false, AtSessionEnd::hold}})
    EXPECT_EQ(at_session_end(c.clean, c.ran_live, c.several_previous), c.want)
        << c.clean << c.ran_live << c.several_previous;
}
