// A ring node's decisions on its sessions, as tables: no engine, no socket, no clock.
#include "tavrin/ring/session_core.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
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

// ---------------------------------------------------------------------------------------------
// The sessions' core, as tables of events.

constexpr std::uint32_t kHidden = 4;

HiddenFrameHeader frame_of(std::uint64_t request, std::uint32_t step, std::uint32_t position,
                           std::uint16_t flags = 0) {
  auto h = make_frame_header(DType::F32, flags, request, step, position, 1, kHidden);
  EXPECT_TRUE(h);
  return *h;
}

// The events, each told as the line the test expects of it.
struct Arrive {  // a frame arrived on the session's window
  std::uint64_t session, request;
  std::uint32_t step = 0, position = 0;
  std::uint16_t flags = 0;
  std::size_t window = 0;
};
struct Admit {  // the frame found its cache and runs
  std::uint64_t session, request;
  std::uint32_t step = 0, position = 0;
  std::uint16_t flags = 0;
};
struct Fork {  // a fork ran (or found no cache to fork)
  std::uint64_t session, request;
  std::uint16_t flags = 0;
  bool forked = true;
};
struct PassOn {  // a frame went on to the next node
  std::uint64_t session, request;
  std::uint32_t step = 0, position = 0;
  std::uint16_t flags = 0;
  std::uint32_t layer = 3;
};
struct LinkEnded {  // the watch of the next link told its end
  std::uint64_t session, ended, takeovers_now;
  bool closed = true;
};
struct WriteFailed {  // a write to the next link failed: what the link that took over gets first
  std::uint64_t session;
};
struct CopyRan {  // this node ran a replica's copy; its result, all `value`
  std::uint64_t session, request;
  std::uint32_t step = 0, position = 0;
  float value = 1;
};
struct Check {  // the live node's spot check arrived, all `value`
  std::uint64_t session, request;
  std::uint32_t step = 0, position = 0;
  float value = 1;
};
struct End {  // the links from the previous node ended, `at` seconds in
  std::uint64_t session;
  bool clean;
  int at = 0;
};
struct Failed {
  std::uint64_t session;
};
struct Time {  // the loop looked at the held conversations, `at` seconds in
  int at;
};
using Event = std::variant<Arrive, Admit, Fork, PassOn, LinkEnded, WriteFailed, CopyRan, Check, End,
                           Failed, Time>;
struct Row {
  Event event;
  std::string expected;
};

std::string task_line(FrameTask t) {
  switch (t) {
    case FrameTask::no_window: return "no window";
    case FrameTask::check_spot: return "check spot";
    case FrameTask::pass_marker: return "pass marker";
    case FrameTask::ignore: return "ignore";
    case FrameTask::control: return "control";
    case FrameTask::run_tokens: return "run tokens";
    case FrameTask::run_rows: return "run rows";
  }
  return "?";
}

std::string admission_line(const SessionCore::Admission& a) {
  if (a.open_mirror) return a.live ? "open mirror, live" : "open mirror";
  return a.live ? "live" : "not live";
}

// "5.0@2 layer 3 resent marker", one per frame, oldest first within a request.
std::string frames_line(const std::vector<ForwardedFrame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}@{} layer {}{}{}{}", f.header.request_id, f.header.step,
                       f.header.position, f.layer, (f.header.flags & kResent) ? " resent" : "",
                       (f.header.flags & kCacheLost) ? " marker" : "",
                       (f.header.flags & kControl) ? " fork" : "");
  }
  return out.empty() ? "none" : out;
}

std::string settle_line(const SessionCore::Settle& s) {
  std::vector<std::uint64_t> keep = s.keep, unchecked = s.unchecked;
  std::sort(keep.begin(), keep.end());
  std::sort(unchecked.begin(), unchecked.end());
  std::string out;
  if (!s.forget.empty()) out += fmt::format("forget {}", fmt::join(s.forget, " "));
  if (!keep.empty()) out += fmt::format("{}keep {}", out.empty() ? "" : ", ", fmt::join(keep, " "));
  if (!unchecked.empty())
    out += fmt::format("{}unchecked {}", out.empty() ? "" : ", ", fmt::join(unchecked, " "));
  return out.empty() ? "nothing" : out;
}

Bytes values(float v, std::size_t count) {
  Bytes out(count * 4);
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out.data() + 4 * i, &v, 4);
  return out;
}

std::string feed(SessionCore& core, const Event& event) {
  const SessionCore::TimePoint t0{};
  if (const auto* e = std::get_if<Arrive>(&event))
    return task_line(core.frame_arrived(
        e->session, frame_of(e->request, e->step, e->position, e->flags), e->window));
  if (const auto* e = std::get_if<Admit>(&event))
    return admission_line(
        core.frame_admitted(e->session, frame_of(e->request, e->step, e->position, e->flags)));
  if (const auto* e = std::get_if<Fork>(&event))
    return admission_line(
        core.fork_ran(e->session, frame_of(e->request, 0, 0, kControl | e->flags), e->forked));
  if (const auto* e = std::get_if<PassOn>(&event)) {
    core.passed_on(e->session, frame_of(e->request, e->step, e->position, e->flags), Bytes(16),
                   e->layer);
    return "sent";
  }
  if (const auto* e = std::get_if<LinkEnded>(&event))
    return frames_line(core.next_link_ended(e->session, e->ended, e->takeovers_now, e->closed));
  if (const auto* e = std::get_if<WriteFailed>(&event))
    return frames_line(core.to_send_again(e->session));
  if (const auto* e = std::get_if<CopyRan>(&event)) {
    core.copy_ran(e->session, frame_of(e->request, e->step, e->position, kCopy),
                  values(e->value, kHidden));
    return "ran";
  }
  if (const auto* e = std::get_if<Check>(&event)) {
    // The live node's check: the signature of its own result.
    const auto sig = result_signature(values(e->value, kHidden), DType::F32, kHidden);
    Bytes payload(64);
    std::memcpy(payload.data(), sig->values.data(), 64);
    const auto match = core.spot_check(
        e->session, frame_of(e->request, e->step, e->position, kSpotCheckFlags), payload);
    return !match ? "no signature" : *match ? "match" : "wrong";
  }
  if (const auto* e = std::get_if<End>(&event)) {
    const auto settled = core.session_ended(e->session, e->clean, t0 + std::chrono::seconds(e->at));
    return settled ? settle_line(*settled) : "unknown session";
  }
  if (const auto* e = std::get_if<Failed>(&event)) {
    core.session_failed(e->session);
    return "failed";
  }
  if (const auto* e = std::get_if<Time>(&event))
    return settle_line(core.time_passed(t0 + std::chrono::seconds(e->at)));
  return "?";
}

SessionCore::Setup setup(bool next_replica, bool several_previous, bool check_all = false) {
  SessionCore::Setup s;
  s.windows = 2;
  s.next_replica = next_replica;
  s.several_previous = several_previous;
  s.check_all = check_all;
  s.wire = DType::F32;
  s.hidden_size = kHidden;
  return s;
}

void play(const SessionCore::Setup& s, const std::vector<Row>& rows) {
  SessionCore core(s);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(feed(core, rows[i].event), rows[i].expected) << "event " << i;
}

// A replica runs the copies of its live node's frames (session 1, from that node); the node before
// them takes its next link over to the replica (session 2), which then runs the same request live,
// opens its own mirror, and ignores the copies of it that still come.
TEST(SessionCore, AReplicaThatTakesOverRunsTheRequestLiveAndIgnoresItsCopies) {
  play(setup(false, true),
       {
           {Arrive{1, 5, 0, 0, kCopy}, "run rows"},
           {Admit{1, 5, 0, 0, kCopy}, "not live"},
           {Arrive{1, 5, 1, 4, kCopy | kTokens}, "run tokens"},
           {Admit{1, 5, 1, 4, kCopy | kTokens}, "not live"},
           // The take-over: the first live frame opens the mirror the copies never opened.
           {Arrive{2, 5, 2, 5}, "run rows"},
           {Admit{2, 5, 2, 5}, "open mirror, live"},
           {Arrive{1, 5, 2, 5, kCopy}, "ignore"},
           {Arrive{2, 5, 3, 6}, "run rows"},
           {Admit{2, 5, 3, 6}, "live"},
           // The live node's session ends without a clean close: the request is session 2's now.
           {End{1, false}, "nothing"},
           {Time{60}, "nothing"},
           {End{2, true, 61}, "forget 5"},
           // Forgotten: a copy of the request is no longer one of a request run live here.
           {Arrive{3, 5, 0, 0, kCopy}, "run rows"},
           {End{9, true}, "unknown session"},
       });
}

// A fork on the live node opens the mirror and runs live; one without a cache to fork sends a
// marker instead and does not; a copy of a fork asks nothing more.
TEST(SessionCore, AForkRunsLiveOnlyWhereTheCacheWasForked) {
  play(setup(false, false),
       {
           {Arrive{1, 7, 0, 0, kControl | kCopy}, "control"},
           {Fork{1, 7, kCopy}, "not live"},
           {Arrive{1, 8, 0, 0, kControl}, "control"},
           {Fork{1, 8, 0, false}, "open mirror"},
           {Arrive{1, 8, 0, 0, kCopy}, "run rows"},  // 8 does not run live here
           {Arrive{1, 9, 0, 0, kControl}, "control"},
           {Fork{1, 9, 0, true}, "live"},
           {Arrive{1, 9, 0, 0, kCopy}, "ignore"},
       });
}

// Frames a node passed on with the next node's replica named are kept until their request sends a
// frame of a later step (they have then gone round), and go again, flagged resent, when the next
// link ends or a write to it fails. Several conversations of one group keep theirs apart.
TEST(SessionCore, ALostNextLinkSendsAgainTheFramesThatHaveNotComeRound) {
  const std::vector<Row> group_sent = {
      // The prompt of 5 in two chunks, then a group of 5 and 6 stepping together.
      {Arrive{1, 5, 0, 0}, "run rows"},
      {Admit{1, 5, 0, 0}, "open mirror, live"},
      {PassOn{1, 5, 0, 0}, "sent"},
      {Arrive{1, 5, 0, 2}, "run rows"},
      {PassOn{1, 5, 0, 2}, "sent"},
      {Arrive{1, 6, 0, 0}, "run rows"},
      {Admit{1, 6, 0, 0}, "live"},
      {PassOn{1, 6, 0, 0}, "sent"},
      // A marker and a fork go again too.
      {PassOn{1, 7, 0, 0, kCacheLost}, "sent"},
      {PassOn{1, 8, 0, 3, kControl}, "sent"},
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"the link ended with every frame unanswered",
       {{LinkEnded{1, 0, 0},
         "5.0@0 layer 3 resent, 5.0@2 layer 3 resent, 6.0@0 layer 3 resent, "
         "7.0@0 layer 3 resent marker, 8.0@3 layer 3 resent fork"}}},
      {"a write failed: the link that took over gets the same",
       {{WriteFailed{1},
         "5.0@0 layer 3 resent, 5.0@2 layer 3 resent, 6.0@0 layer 3 resent, "
         "7.0@0 layer 3 resent marker, 8.0@3 layer 3 resent fork"}}},
      {"a replica took the link over since", {{LinkEnded{1, 0, 1}, "none"}}},
      {"the link was connected anew", {{LinkEnded{1, 0, 0, false}, "none"}}},
      {"a session that failed", {{Failed{1}, "failed"}, {LinkEnded{1, 0, 0}, "none"}}},
      {"another session's link", {{LinkEnded{2, 0, 0}, "none"}}},
      {"the group's next step came round for one of its answers",
       {{Arrive{1, 5, 1, 4}, "run rows"},
        {Arrive{1, 6, 1, 1, kCopy}, "ignore"},  // a copy says nothing of the ring
        {LinkEnded{1, 0, 0},
         "6.0@0 layer 3 resent, 7.0@0 layer 3 resent marker, 8.0@3 layer 3 resent fork"},
        {Arrive{1, 6, 1, 1}, "run rows"},
        {Arrive{1, 7, 1, 1}, "run rows"},
        {Arrive{1, 8, 1, 4}, "run rows"},
        {LinkEnded{1, 0, 0}, "none"}}},
      {"the frames of the same step stay until a later one",
       {{Arrive{1, 5, 0, 4}, "run rows"},
        {PassOn{1, 5, 0, 4, 0, 5}, "sent"},
        {Arrive{1, 6, 1, 1}, "run rows"},
        {Arrive{1, 7, 1, 1}, "run rows"},
        {Arrive{1, 8, 1, 4}, "run rows"},
        {LinkEnded{1, 0, 0}, "5.0@0 layer 3 resent, 5.0@2 layer 3 resent, 5.0@4 layer 5 resent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = group_sent;
    rows.insert(rows.end(), c.rows.begin(), c.rows.end());
    play(setup(true, false), rows);
  }
  // Without the next node's replica nothing is kept: a lost link ends the answers instead.
  play(setup(false, false), {{Arrive{1, 5, 0, 0}, "run rows"},
                             {PassOn{1, 5, 0, 0}, "sent"},
                             {LinkEnded{1, 0, 0}, "none"},
                             {WriteFailed{1}, "none"}});
}

// What an ended session's conversations become: settled at once after a clean close or a live
// node's own previous node that went; held for a previous node's replica otherwise, until a frame
// of another session adopts them or the hold ends.
TEST(SessionCore, AnEndedSessionSettlesOrHoldsItsConversationsForAReplica) {
  struct Case {
    const char* name;
    bool several_previous;
    std::vector<Row> rows;
  };
  const std::vector<Row> copies = {
      {Arrive{1, 7, 0, 0, kCopy}, "run rows"},
      {Admit{1, 7, 0, 0, kCopy}, "not live"},
      {Arrive{1, 8, 0, 0, kCopy | kKeep}, "run rows"},
      {Admit{1, 8, 0, 0, kCopy | kKeep}, "not live"},
  };
  const std::vector<Row> live = {
      {Arrive{1, 7, 0, 0}, "run rows"},
      {Admit{1, 7, 0, 0}, "open mirror, live"},
      {Arrive{1, 8, 0, 0, kKeep}, "run rows"},
      {Admit{1, 8, 0, 0, kKeep}, "live"},
  };
  const auto then = [](std::vector<Row> first, const std::vector<Row>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const std::vector<Case> cases = {
      {"a clean close", false, then(live, {{End{1, true}, "forget 7, keep 8"}})},
      {"a clean close of copies", false, then(copies, {{End{1, true}, "forget 7, keep 8"}})},
      {"the live node's previous node went", false,
       then(live, {{End{1, false}, "forget 7, keep 8"}, {Time{60}, "nothing"}})},
      {"the live node's previous node went, another may carry on", true,
       then(live,
            {{End{1, false}, "nothing"}, {Time{29}, "nothing"}, {Time{30}, "forget 7, keep 8"}})},
      {"the node whose copies these were went", false,
       then(copies, {{End{1, false, 10}, "nothing"},
                     {Time{39}, "nothing"},
                     {Time{40}, "forget 7, keep 8"},
                     {Time{80}, "nothing"}})},
      {"a replica of the previous node carries one on", false,
       then(copies, {{End{1, false}, "nothing"},
                     {Arrive{2, 8, 1, 1, kKeep}, "run rows"},
                     {Admit{2, 8, 1, 1, kKeep}, "open mirror, live"},
                     {Time{30}, "forget 7"},
                     {End{2, true, 31}, "keep 8"}})},
      {"a conversation another session answers for is not this one's", false,
       then(copies, {{Arrive{2, 7, 1, 1}, "run rows"},
                     {End{1, true}, "keep 8"},
                     {End{2, true}, "forget 7"}})},
      {"a failed session settles nothing", false,
       then(live, {{Failed{1}, "failed"}, {End{1, true}, "unknown session"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(setup(false, c.several_previous), c.rows);
  }
}

// A replica keeps the signature of each copy's result for the live node's check (every frame here:
// the checks are not sampled); at a clean end each result never checked counts as a failed check.
TEST(SessionCore, SpotChecksCompareTheLiveResultWithTheReplicasOwn) {
  play(setup(false, false, true),
       {
           {Arrive{1, 5, 0, 0, kCopy}, "run rows"},
           {CopyRan{1, 5, 0, 0, 1.0f}, "ran"},
           {CopyRan{1, 5, 0, 1, 1.0f}, "ran"},
           {CopyRan{1, 6, 0, 0, 1.0f}, "ran"},
           {CopyRan{1, 6, 0, 1, 1.0f}, "ran"},
           {Arrive{1, 5, 0, 0, kSpotCheckFlags}, "check spot"},
           {Check{1, 5, 0, 0, 1.0f}, "match"},
           {Check{1, 5, 0, 0, 1.0f}, "no signature"},  // each is checked once
           {Check{1, 5, 0, 1, -1.0f}, "wrong"},
           {Check{2, 6, 0, 0, 1.0f}, "no signature"},  // another session's
           {End{1, true}, "forget 5, unchecked 6 6"},
       });
  // Ended without a clean close, the unchecked results blame nobody.
  play(setup(false, false, true), {{Arrive{1, 5, 0, 0, kCopy}, "run rows"},
                                   {CopyRan{1, 5, 0, 0, 1.0f}, "ran"},
                                   {End{1, false}, "nothing"}});
  // Sampled: about one frame in 64 keeps a signature, and only those are checked.
  SessionCore core(setup(false, false));
  (void)core.frame_arrived(1, frame_of(5, 0, 0, kCopy), 0);
  std::uint32_t sampled = 0, checked = 0;
  for (std::uint32_t p = 0; p < 640; ++p) {
    feed(core, CopyRan{1, 5, 0, p});
    const bool kept = feed(core, Check{1, 5, 0, p}) == "match";
    EXPECT_EQ(kept, frame_sampled(DType::F32, 5, 0, p)) << p;
    sampled += frame_sampled(DType::F32, 5, 0, p);
    checked += kept;
  }
  EXPECT_GT(sampled, 0u);
  EXPECT_EQ(checked, sampled);
}

}  // namespace
}  // namespace tavrin::ring
