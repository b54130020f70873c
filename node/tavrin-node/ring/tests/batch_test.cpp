// Which frames taken from the node loop's queue join a batch run in one engine call: its limits of
// frames and tokens, one window and element type, one frame per request, plain frames only.
#include <gtest/gtest.h>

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
