// The head's decisions for a request around the ring, as tables of events: no engine, no socket,
// no clock.
#include "tavrin/ring/head_core.hpp"

#include <gtest/gtest.h>

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

namespace tavrin::ring {
namespace {

constexpr std::uint64_t kRequest = 7;
constexpr std::uint32_t kLayers = 4;
// The head's windows: its first (layers 0-1), one in the middle (layer 3, whose rows go to the
// output head), and the output head.
constexpr std::size_t kFirst = 0, kMiddle = 1, kOutput = 2;

HeadRingCore make_core(std::uint32_t prompt_tokens) {
  HeadRingCore::Setup s;
  s.request = kRequest;
  s.layer_count = kLayers;
  s.windows = {LayerWindow{0, 2}, LayerWindow{3, 4}, LayerWindow{4, 5}};
  s.prompt_tokens = prompt_tokens;
  s.wire = DType::F32;
  s.hidden_size = 8;
  return HeadRingCore(std::move(s));
}

HiddenFrameHeader header(std::uint32_t position, std::uint16_t tokens, std::uint16_t flags = 0) {
  auto h = make_frame_header(DType::F32, flags, kRequest, 0, position, tokens, 8);
  EXPECT_TRUE(h);
  return *h;
}

// The events, each told as the line the test expects of it.
struct Sent {  // the head sent a frame on the stream of `layer`
  std::uint32_t position = 0;
  std::uint32_t layer = 0;
  std::uint16_t flags = 0;
};
struct Unanswered {  // the next node's replica took the link over
  bool last_unwritten = false;
};
struct Arrived {  // a frame came back from the ring
  std::size_t window = 0;
  std::uint32_t position = 0;
  std::uint16_t tokens = 1;
  std::uint16_t flags = 0;
  bool cached = true;
  std::size_t answered = 0;
  std::uint64_t fork_from = 0;  // the payload of a control frame
};
struct Ran {  // the head's engine ran the frame that arrived
  std::size_t window = 0;
  std::uint32_t position = 0;
  std::uint16_t tokens = 1;
  std::uint16_t flags = 0;
};
// The seconds since the test's start at which the next node closed the link as not ready.
using NotReadyAt = std::optional<int>;
struct Lost {  // the next link ended
  std::uint32_t marker = 0;
  std::uint64_t takeovers = 0;
  NextLinkEnd end = NextLinkEnd::gone;
  NotReadyAt not_ready{};
};
struct WriteFailed {  // a write to the next link failed
  bool newly_kept = true;
  NotReadyAt not_ready{};
};
using Event = std::variant<Sent, Unanswered, Arrived, Ran, Lost, WriteFailed>;
struct Row {
  Event event;
  std::string expected;
};

std::string error_line(const Error& e) {
  const char* kind = e.is(ErrorKind::Lost)          ? "lost"
                     : e.is(ErrorKind::Unavailable) ? "unavailable"
                                                    : "failed";
  return fmt::format("end {}: {}", kind, e.message);
}

std::string sends_line(const std::vector<HeadRingCore::Send>& sends) {
  std::string out;
  for (const auto& s : sends) {
    if (!out.empty()) out += ", ";
    const char* how = s.how == HeadRingCore::Send::How::resend ? "resend" : "again";
    const bool resent = s.header.flags & kResent;
    out += fmt::format("{} {}@{}{}{}", how, s.header.position, s.layer, resent ? " resent" : "",
                       (s.header.flags & kControl) ? " control" : "");
  }
  return out.empty() ? "none" : out;
}

std::optional<HeadRingCore::TimePoint> at(NotReadyAt seconds) {
  if (!seconds) return std::nullopt;
  return HeadRingCore::TimePoint{} + std::chrono::seconds(*seconds);
}

std::string lost_line(const HeadRingCore::LinkLost& l) {
  const std::string close = l.close_next ? "close, " : "";
  using T = HeadRingCore::LinkLost::Then;
  switch (l.then) {
    case T::nothing: return "nothing";
    case T::end: return close + error_line(l.error);
    case T::send_again: return close + sends_line(l.sends);
    case T::take_over: return close + "take over, " + sends_line(l.sends);
    case T::dial_again:
      return close +
             fmt::format("dial again (not ready since {} s), ",
                         std::chrono::duration_cast<std::chrono::seconds>(
                             l.not_ready_since.time_since_epoch())
                             .count()) +
             sends_line(l.sends);
  }
  return "?";
}

std::string feed(HeadRingCore& core, const Event& event) {
  if (const auto* e = std::get_if<Sent>(&event))
    return core.keep_sent(header(e->position, 1, e->flags), e->layer, Bytes(4)) ? "kept"
                                                                                : "kept already";
  if (const auto* e = std::get_if<Unanswered>(&event))
    return sends_line(core.unanswered(e->last_unwritten));
  if (const auto* e = std::get_if<Arrived>(&event)) {
    Bytes payload(8);
    boost::endian::store_little_u64(payload.data(), e->fork_from);
    const auto a = core.frame_arrived(header(e->position, e->tokens, e->flags), e->window, payload,
                                      e->cached, e->answered);
    using T = HeadRingCore::Arrival::Then;
    switch (a.then) {
      case T::ignore: return "ignore";
      case T::end: return error_line(a.error);
      case T::run: return a.sample ? "run, sample" : "run";
      case T::forward_control:
        return a.fork_from ? fmt::format("fork from {}, forward @{}", *a.fork_from, a.forward_layer)
                           : fmt::format("forward @{}", a.forward_layer);
    }
  }
  if (const auto* e = std::get_if<Ran>(&event)) {
    auto r = core.frame_ran(header(e->position, e->tokens, e->flags), e->window);
    if (!r) return error_line(r.error());
    using T = HeadRingCore::Ran::Then;
    switch (r->then) {
      case T::prefill_answered: return "prefill answered";
      case T::logits: return "logits";
      case T::forward:
        return fmt::format("forward {}@{} flags {:#x}", r->forward.position, r->forward_layer,
                           r->forward.flags);
    }
  }
  if (const auto* e = std::get_if<Lost>(&event))
    return lost_line(core.next_link_lost(e->marker, e->takeovers, e->end, "the ring broke at 3",
                                         at(e->not_ready)));
  if (const auto* e = std::get_if<WriteFailed>(&event))
    return lost_line(core.write_failed(e->newly_kept, "closed as not ready", at(e->not_ready)));
  return "?";
}

void play(HeadRingCore core, const std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(feed(core, rows[i].event), rows[i].expected) << "event " << i;
}

// A prompt of 6 tokens in chunks of 2 goes out; the next node goes before the ring answers all of
// them; its replica gets every unanswered frame again, in order, and the answers that come twice
// are taken once.
TEST(HeadRingCore, TakeOverSendsEveryUnansweredFrameAgainAndTakesEachAnswerOnce) {
  play(make_core(6),
       {
           {Sent{0, 2}, "kept"},
           {Sent{2, 2}, "kept"},
           {Sent{4, 2}, "kept"},
           // The write of the last chunk failed: the link that took over gets it as it was.
           {Unanswered{true}, "resend 0@2 resent, resend 2@2 resent, again 4@2"},
           {Arrived{kOutput, 0, 2}, "run"},
           {Ran{kOutput, 0, 2}, "prefill answered"},
           // The first chunk's answer came once more: the frame went twice.
           {Arrived{kOutput, 0, 2}, "ignore"},
           {Unanswered{false}, "resend 2@2 resent, resend 4@2 resent"},
           {Arrived{kOutput, 4, 2}, "run, sample"},
           {Ran{kOutput, 4, 2}, "logits"},
           {Arrived{kOutput, 2, 2}, "ignore"},
           {Unanswered{false}, "none"},
       });
}

TEST(HeadRingCore, AFrameForwardedTwiceIsKeptOnce) {
  play(make_core(4),
       {
           {Sent{3, 4}, "kept"},
           {Sent{3, 4}, "kept already"},
           {Sent{3, 4, kControl}, "kept"},
           {Sent{3, 2}, "kept"},
           {Unanswered{false}, "resend 3@4 resent, resend 3@4 resent control, resend 3@2 resent"},
       });
}

// The end of the next link, told by a marker that names the link by its take-over count.
TEST(HeadRingCore, ALostNextLinkEndsTheAnswerOrSendsItsFramesToTheReplica) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"a marker about a link replaced since",
       {{Sent{0, 2}, "kept"}, {Lost{0, 1, NextLinkEnd::gone}, "nothing"}}},
      {"the ring broke beyond the next node",
       {{Sent{0, 2}, "kept"},
        {Lost{1, 1, NextLinkEnd::broken_beyond}, "end unavailable: the ring broke at 3"}}},
      {"the next node left before anything was sent",
       {{Lost{0, 0, NextLinkEnd::left},
         "close, end unavailable: the next node left before anything was sent"}}},
      {"the next node went with frames unanswered",
       {{Sent{0, 2}, "kept"},
        {Sent{2, 2}, "kept"},
        {Arrived{kOutput, 0, 2}, "run"},
        {Ran{kOutput, 0, 2}, "prefill answered"},
        {Lost{0, 0, NextLinkEnd::gone}, "close, resend 2@2 resent"}}},
      {"the next node stopped on purpose",
       {{Sent{0, 2}, "kept"}, {Lost{2, 2, NextLinkEnd::left}, "close, resend 0@2 resent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(make_core(4), c.rows);
  }
}

// The next node took the link while its ring was still starting and closed it as not ready after
// its streams opened, which the head learns from a failed write or from the link's end: the next
// node is dialled again and gets every frame the ring has not answered, for as long as a starting
// ring is waited for, counted from the first such close. Any other failed write takes the link
// over to the replica.
TEST(HeadRingCore, ANextNodeStillStartingIsDialledAgainWithTheUnansweredFrames) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const int wait = static_cast<int>(kNotReadyWait.count());
  const std::vector<Case> cases = {
      {"a failed write to a node that is gone",
       {{Sent{0, 2}, "kept"},
        {Sent{2, 2}, "kept"},
        {WriteFailed{true}, "take over, resend 0@2 resent, again 2@2"}}},
      {"the first write fails as not ready",
       {{Sent{0, 2}, "kept"},
        {WriteFailed{true, 5}, "dial again (not ready since 5 s), again 0@2"}}},
      {"a write of a frame kept already fails as not ready",
       {{Sent{0, 2}, "kept"},
        {Sent{0, 2}, "kept already"},
        {WriteFailed{false, 5}, "dial again (not ready since 5 s), resend 0@2 resent"}}},
      {"the link ends as not ready after its writes",
       {{Sent{0, 2}, "kept"},
        {Sent{2, 2}, "kept"},
        {Arrived{kOutput, 0, 2}, "run"},
        {Ran{kOutput, 0, 2}, "prefill answered"},
        {Lost{0, 0, NextLinkEnd::gone, 5},
         "close, dial again (not ready since 5 s), resend 2@2 resent"}}},
      {"a marker about the link replaced since the close",
       {{Sent{0, 2}, "kept"}, {Lost{0, 1, NextLinkEnd::gone, 5}, "nothing"}}},
      {"the wait counts from the first close, and ends the answer once over",
       {{Sent{0, 2}, "kept"},
        {WriteFailed{true, 5}, "dial again (not ready since 5 s), again 0@2"},
        {Lost{1, 1, NextLinkEnd::gone, wait},
         "close, dial again (not ready since 5 s), resend 0@2 resent"},
        {WriteFailed{false, wait + 5}, "end unavailable: closed as not ready"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(make_core(4), c.rows);
  }
}

// What the frames that come back ask of the head.
TEST(HeadRingCore, ArrivingFramesAreRunForwardedForkedOrEndTheAnswer) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"a middle window's rows go on to the output head with the step's flags",
       {{Arrived{kMiddle, 2, 2, kAllRows | kKeep}, "run"},
        {Ran{kMiddle, 2, 2, kAllRows | kKeep | kResent},
         fmt::format("forward 2@4 flags {:#x}", kToOutputHead | kAllRows | kKeep)}}},
      {"a speculative answer is not sampled by the engine",
       {{Sent{4, 2}, "kept"},
        {Arrived{kOutput, 4, 3, kAllRows}, "run"},
        {Ran{kOutput, 4, 3, kAllRows}, "logits"}}},
      {"an answer before anything was sent is not taken", {{Arrived{kOutput, 0, 2}, "ignore"}}},
      {"a window the head does not hold", {{Arrived{5, 0, 1}, "ignore"}}},
      {"a fork for a middle window without the cache",
       {{Arrived{kMiddle, 3, 1, kControl, false, 0, 99}, "fork from 99, forward @4"}}},
      {"a fork for a middle window that holds the cache",
       {{Arrived{kMiddle, 3, 1, kControl, true, 0, 99}, "forward @4"}}},
      {"a fork that came round to the output head", {{Arrived{kOutput, 3, 1, kControl}, "ignore"}}},
      {"a node lost a kept conversation's cache before the answer began",
       {{Arrived{kOutput, 0, 1, kCacheLost, true, 0},
         fmt::format("end lost: {}", kCacheMissingText)}}},
      {"a node lost the cache of an answer under way",
       {{Arrived{kOutput, 0, 1, kCacheLost, true, 3},
         "end failed: a node of the ring lost the answer's cache"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(make_core(4), c.rows);
  }
}

TEST(HeadRingCore, AStepCostsFromItsSendToItsAnswerWithItsGuess) {
  auto core = make_core(4);
  const HeadRingCore::TimePoint t0{};
  EXPECT_EQ(core.step_answered(t0), std::nullopt);  // no step timed
  core.guessed(0.25);
  core.step_sent(t0);
  EXPECT_DOUBLE_EQ(core.step_answered(t0 + std::chrono::milliseconds(500)).value(), 0.75);
  EXPECT_EQ(core.step_answered(t0 + std::chrono::seconds(1)), std::nullopt);  // answered once
  EXPECT_EQ(HeadRingCore::ring_silent(std::chrono::seconds(300)).message,
            "no answer from the ring for 300 s");
}

}  // namespace
}  // namespace tavrin::ring
