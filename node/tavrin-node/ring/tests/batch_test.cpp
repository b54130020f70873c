// Which frames taken from the node loop's queue join a batch run in one engine call: its limits of
// frames and tokens, one window and element type, one frame per request, plain frames only; and
// which of the steps waiting for the engine batcher its next call takes.
#include <gtest/gtest.h>

#include "tavrin/ring/context.hpp"
#include "tavrin/ring/session.hpp"

using namespace tavrin::ring;

namespace {

ReceivedFrame plain(std::uint64_t request, std::uint16_t tokens, std::size_t window = 0, DType type = DType::F16,
                    std::uint16_t flags = 0) {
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
      {"to the output head, kept, spot-checked", plain(2, 1, 0, DType::F16, kToOutputHead | kKeep | kSpotCheck), true},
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

BatchStep step(std::uint64_t window, std::uint64_t request, std::uint32_t tokens = 1, DType output = DType::F32) {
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
  std::vector<std::vector<std::uint64_t>> out;
  while (!waiting.empty()) {
    auto& call = out.emplace_back();
    for (const auto& s : take_batch(waiting)) call.push_back(s.request);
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
  cases.push_back({"two windows' steps in turn", {step(0, 1), step(1, 2), step(0, 3), step(1, 4), step(0, 5)},
                   {{1, 3, 5}, {2, 4}}});
  cases.push_back({"a request's later step waits for its earlier one", {step(0, 1), step(1, 2), step(0, 2), step(0, 3)},
                   {{1, 3}, {2}, {2}}});
  cases.push_back({"one step a request", {step(0, 1), step(0, 1), step(0, 2)}, {{1, 2}, {1}}});
  cases.push_back({"tokens: one that does not fit waits, a later that fits joins",
                   {step(0, 1, 300), step(0, 2, 300), step(0, 3, 212)}, {{1, 3}, {2}}});
  cases.push_back({"another element type", {step(0, 1), step(0, 2, 1, DType::F16), step(0, 3)}, {{1, 3}, {2}}});
  cases.push_back({"steps", std::move(seventy), sixty_four_and_six});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calls(std::move(c.waiting)), c.calls);
  }
}
