// Which frames taken from the node loop's queue join a batch run in one engine call: its limits of
// frames and tokens, one window and element type, one frame per request, plain frames only; and
// which of the steps waiting for the engine batcher its next call takes: the steps that sample a
// token first, prompts under way before those not yet started, long prompts in pieces.
#include <gtest/gtest.h>

#include "tavrin/ring/context.hpp"
#include "tavrin/ring/session.hpp"

using namespace tavrin::ring;

namespace {

ReceivedFrame plain(std::uint64_t request, std::uint16_t tokens, std::size_t window = 0,
                    DType type = DType::F16, std::uint16_t flags = 0) {
  ReceivedFrame f;
  f.header.request_id = request;
  f.header.token_count = tokens;
  f.header.dtype = type;
  f.header.flags = flags;
  f.window = window;
  return f;
}

std::vector<ReceivedFrame> gather(const std::vector<ReceivedFrame>& queue) {
  std::vector<ReceivedFrame> batch;
  for (const auto& f : queue) {
    if (!joins_batch(batch, f)) break;
    batch.push_back(f);
  }
  return batch;
}

}  // namespace

// 70 one-token frames of 70 requests: the first batch holds 64. Frames of 100 tokens: five fit in
// 512 tokens, a sixth does not, and a frame that brings the batch to 512 exactly joins.
TEST(RingBatches, FramesAndTokensLimitABatch) {
  std::vector<ReceivedFrame> ones;
  for (std::uint64_t r = 1; r <= 70; ++r) ones.push_back(plain(r, 1));
  EXPECT_EQ(gather(ones).size(), kBatchSteps);

  std::vector<ReceivedFrame> hundreds;
  for (std::uint64_t r = 1; r <= 6; ++r) hundreds.push_back(plain(r, 100));
  EXPECT_EQ(gather(hundreds).size(), 5u);
  hundreds[5] = plain(6, 12);
  EXPECT_EQ(gather(hundreds).size(), 6u);
}

TEST(RingBatches, OnlyPlainFramesOfTheFirstOnesKindJoin) {
  const auto lead = plain(1, 1);
  struct Case {
    const char* what;
    ReceivedFrame frame;
    bool joins;
  };
  const std::vector<Case> cases{
      {"another request", plain(2, 1), true},
      {"to the output head, kept, spot-checked",
       plain(2, 1, 0, DType::F16, kToOutputHead | kKeep | kSpotCheck), true},
      {"the same request", plain(1, 1), false},
      {"another window", plain(2, 1, 1), false},
      {"another element type", plain(2, 1, 0, DType::Bf16), false},
      {"all rows", plain(2, 1, 0, DType::F16, kAllRows), false},
      {"resent", plain(2, 1, 0, DType::F16, kResent), false},
      {"a copy", plain(2, 1, 0, DType::F16, kCopy), false},
      {"tokens", plain(2, 1, 0, DType::F16, kTokens), false},
      {"cut back", plain(2, 1, 0, DType::F16, kCutBack), false},
      {"cache lost", plain(2, 1, 0, DType::F16, kCacheLost), false},
      {"control", plain(2, 1, 0, DType::F16, kControl), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(joins_batch({lead}, c.frame), c.joins);
  }
}

namespace {

BatchStep step(std::uint64_t window, std::uint64_t request, std::uint32_t tokens = 1,
               DType output = DType::F32) {
  BatchStep s;
  s.input = std::vector<std::int32_t>(tokens, 7);
  s.window = window;
  s.request = request;
  s.tokens = tokens;
  s.output = output;
  return s;
}

// The requests of each engine call the batcher makes of `waiting`, one call after another.
std::vector<std::vector<std::uint64_t>> calls(std::deque<BatchStep> waiting) {
  StepQueue queue;
  for (auto& s : waiting) queue.push(std::move(s));
  std::vector<std::vector<std::uint64_t>> out;
  while (!queue.empty()) {
    auto& call = out.emplace_back();
    for (const auto& s : queue.take()) call.push_back(s.request);
  }
  return out;
}

// A prompt's step of the first window: tokens, whose output has a row a token.
BatchStep prompt(std::uint64_t request, std::uint32_t tokens, std::int32_t position = 0) {
  auto s = step(0, request, tokens, DType::F16);
  s.divisible = true;
  s.position = position;
  return s;
}

// A step on the output head that samples its request's token.
BatchStep sampling(std::uint64_t request) {
  auto s = step(1, request);
  s.sampler = 1;
  return s;
}

// Each engine call's steps as "request:tokens@position", one call after another.
std::vector<std::string> pieces(StepQueue& queue, std::size_t at_most = 100) {
  std::vector<std::string> out;
  while (!queue.empty() && out.size() < at_most) {
    std::string call;
    for (const auto& s : queue.take())
      call += (call.empty() ? "" : " ") + std::to_string(s.request) + ":" +
              std::to_string(s.tokens) + "@" + std::to_string(s.position);
    out.push_back(call);
  }
  return out;
}

}  // namespace

TEST(RingBatches, TheBatcherTakesTheOldestStepsWindowPastTheOthersAndKeepsEachRequestsOrder) {
  using Calls = std::vector<std::vector<std::uint64_t>>;
  struct Case {
    const char* what;
    std::deque<BatchStep> waiting;
    Calls calls;
  };
  std::deque<BatchStep> seventy;
  for (std::uint64_t r = 1; r <= 70; ++r) seventy.push_back(step(0, r));
  Calls sixty_four_and_six(2);
  for (std::uint64_t r = 1; r <= 70; ++r) sixty_four_and_six[r <= kBatchSteps ? 0 : 1].push_back(r);
  std::vector<Case> cases;
  cases.push_back({"two windows' steps in turn",
                   {step(0, 1), step(1, 2), step(0, 3), step(1, 4), step(0, 5)},
                   {{1, 3, 5}, {2, 4}}});
  cases.push_back({"a request's later step waits for its earlier one",
                   {step(0, 1), step(1, 2), step(0, 2), step(0, 3)},
                   {{1, 3}, {2}, {2}}});
  cases.push_back({"one step a request", {step(0, 1), step(0, 1), step(0, 2)}, {{1, 2}, {1}}});
  cases.push_back(
      {"tokens: one that does not fit waits, a later that fits joins",
       {step(0, 1), step(0, 2), step(0, 3), step(0, 1, 300), step(0, 2, 300), step(0, 3, 212)},
       {{1, 2, 3}, {1, 3}, {2}}});
  cases.push_back({"prompts not yet started join a call of a piece's tokens at most",
                   {step(0, 1, 40), step(0, 2, 20), step(0, 3, 20), step(0, 4, 4)},
                   {{1, 2, 4}, {3}}});
  cases.push_back(
      {"another element type", {step(0, 1), step(0, 2, 1, DType::F16), step(0, 3)}, {{1, 3}, {2}}});
  cases.push_back({"steps", std::move(seventy), sixty_four_and_six});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calls(std::move(c.waiting)), c.calls);
  }
}

TEST(RingBatches, TheBatcherServesSamplingStepsFirstAndRunsLongPromptsInPieces) {
  struct Case {
    const char* what;
    std::vector<BatchStep> waiting;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases;
  cases.push_back({"a step that samples goes before a prompt's",
                   {prompt(1, 200), sampling(2)},
                   {"2:1@0", "1:64@0", "1:64@64", "1:64@128", "1:8@192"}});
  cases.push_back({"a prompt under way goes on before the next starts, which fills its last piece",
                   {prompt(1, 150), prompt(2, 150)},
                   {"1:64@0", "1:64@64", "1:22@128 2:42@0", "2:64@42", "2:44@106"}});
  cases.push_back({"a request's step that samples waits for its own earlier step",
                   {prompt(1, 100), sampling(1), sampling(2)},
                   {"2:1@0", "1:64@0", "1:36@64", "1:1@0"}});
  cases.push_back({"steps whose output is not a row a token run whole",
                   {step(0, 1, 100), step(0, 2, 100, DType::F16)},
                   {"1:100@0", "2:100@0"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepQueue queue;
    for (auto& s : c.waiting) queue.push(std::move(s));
    EXPECT_EQ(pieces(queue), c.calls);
  }
}

// Steps that come while a prompt runs in pieces: an answer's steps go before the prompt's rest
// and join it; a prompt that comes later waits for the earlier one, then fills its last piece.
TEST(RingBatches, StepsThatComeLaterFindTheirPlace) {
  StepQueue queue;
  queue.push(prompt(1, 200));
  EXPECT_EQ(pieces(queue, 1), std::vector<std::string>{"1:64@0"});
  queue.push(sampling(2));
  EXPECT_EQ(pieces(queue, 1), std::vector<std::string>{"2:1@0"});
  queue.push(prompt(2, 1, 30));  // its answer's next step
  queue.push(prompt(3, 200));
  EXPECT_EQ(pieces(queue), (std::vector<std::string>{"1:64@64 2:1@30", "1:64@128", "1:8@192 3:56@0",
                                                     "3:64@56", "3:64@120", "3:16@184"}));
}

// The pieces' rows come back together, in order, with the step's own reply; a piece that fails
// fails the rest of its step, which is then not run.
TEST(RingBatches, APiecesRowsComeWithTheLastPieceAndAFailureEndsTheStep) {
  const auto with_reply = [](BatchStep s) {
    s.reply = std::make_shared<std::optional<tavrin::Result<StepOutput>>>();
    return s;
  };
  StepQueue queue;
  auto step1 = with_reply(prompt(1, 130));
  auto reply1 = step1.reply;
  queue.push(std::move(step1));
  std::uint8_t next = 1;
  while (!queue.empty())
    for (auto& s : queue.take())
      reply_step(s, StepOutput{tavrin::Bytes(s.tokens, next++), std::nullopt});
  ASSERT_TRUE(reply1->has_value() && **reply1);
  tavrin::Bytes want(64, 1);
  want.insert(want.end(), 64, 2);
  want.insert(want.end(), 2, 3);
  EXPECT_EQ((**reply1)->bytes, want);

  auto step2 = with_reply(prompt(2, 130));
  auto reply2 = step2.reply;
  queue.push(std::move(step2));
  auto first = queue.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].reply);
  reply_step(first[0], tavrin::fail("the engine stopped"));
  EXPECT_TRUE(queue.take().empty());
  EXPECT_TRUE(queue.empty());
  ASSERT_TRUE(reply2->has_value());
  ASSERT_FALSE(**reply2);
  EXPECT_EQ((**reply2).error().message, "the engine stopped");
}
