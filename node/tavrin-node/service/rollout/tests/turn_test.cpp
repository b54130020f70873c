// The waves of a rollout: who is due when, for a few versions, group sizes and extreme times; and
// the comparison of offers.
#include <gtest/gtest.h>

#include <limits>

#include "tavrin/service/rollout/turn.hpp"

using namespace tavrin::service::rollout;
namespace cs = tavrin::consensus::state;

namespace {

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSince = 1'700'000'000'000;

// Five members whose ids are 64 times the digit.
std::string id(char digit) { return std::string(64, digit); }
const std::vector<std::string> kFive{id('1'), id('2'), id('3'), id('4'), id('5')};

cs::Rollout rollout_of(std::string version, std::uint32_t at_once, std::int64_t since = kSince) {
  return cs::Rollout{cs::Offer{std::move(version), "", {}, at_once}, since, false};
}

// The digits of the members due at `now`, in member order.
std::string due_at(const cs::Rollout& r, std::int64_t now) {
  std::string out;
  for (const auto& m : kFive)
    if (rollout_turn_due(r, kFive, m, now)) out += m[0];
  return out;
}

}  // namespace

TEST(RolloutTurn, WavesFollowTheVersionsOrderAndTheGroupSize) {
  // The order of SHA-256(version + id): "1.0" gives 4 5 1 3 2, "2.0" gives 4 1 3 5 2, "3.0" gives
  // 4 3 1 2 5 (worked out apart from this code).
  struct Case {
    std::string version;
    std::uint32_t at_once;
    std::int64_t after_ms;
    std::string due;
  };
  const std::vector<Case> cases{
      {"1.0", 2, -1, ""},
      {"1.0", 2, 0, "45"},
      {"1.0", 2, kWaveMs - 1, "45"},
      {"1.0", 2, kWaveMs, "1345"},
      {"1.0", 2, 2 * kWaveMs - 1, "1345"},
      {"1.0", 2, 2 * kWaveMs, "12345"},
      // at_once 0: one member a wave.
      {"1.0", 0, 0, "4"},
      {"1.0", 0, kWaveMs, "45"},
      {"1.0", 0, 3 * kWaveMs, "1345"},
      {"1.0", 0, 4 * kWaveMs, "12345"},
      // Another version, another order: member 5 is second in "1.0", fourth in "2.0", last in
      // "3.0".
      {"2.0", 1, kWaveMs, "14"},
      {"2.0", 1, 3 * kWaveMs, "1345"},
      {"3.0", 1, 3 * kWaveMs, "1234"},
      {"1.0", 7, 0, "12345"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(due_at(rollout_of(c.version, c.at_once), kSince + c.after_ms), c.due)
        << c.version << " at_once " << c.at_once << " after " << c.after_ms;
}

TEST(RolloutTurn, StoppedRolloutsStrangersAndExtremeTimes) {
  auto stopped = rollout_of("1.0", 5);
  stopped.stopped = true;
  EXPECT_FALSE(rollout_turn_due(stopped, kFive, id('4'), kLatest));
  EXPECT_FALSE(rollout_turn_due(rollout_of("1.0", 5), kFive, id('6'), kLatest));
  EXPECT_FALSE(rollout_turn_due(rollout_of("1.0", 5), {}, id('4'), kLatest));

  // Near the end of time the due time stops at the largest value instead of wrapping round to
  // the past: the last wave is due only at that very moment.
  const auto late = rollout_of("1.0", 1, kLatest - 1000);
  EXPECT_TRUE(rollout_turn_due(late, kFive, id('4'), kLatest - 1000));
  EXPECT_FALSE(rollout_turn_due(late, kFive, id('2'), kLatest - 1));
  EXPECT_TRUE(rollout_turn_due(late, kFive, id('2'), kLatest));
  // A start long before 1970 does not overflow either.
  const auto early = rollout_of("1.0", 1, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(rollout_turn_due(early, kFive, id('2'), 0));
}

TEST(RolloutTurn, OffersAreEqualOnlyWithEveryFieldOfEveryFile) {
  const cs::File file{"linux-x86_64", "setup", std::string(64, 'a'), 10, "sig"};
  const cs::Offer offer{"1.0", "notes", {file}, 2};
  EXPECT_TRUE(same_offer(offer, offer));
  auto changed = [&](auto change) {
    cs::Offer other = offer;
    change(other);
    return same_offer(offer, other);
  };
  EXPECT_FALSE(changed([](cs::Offer& o) { o.version = "1.1"; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.notes = ""; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.at_once = 3; }));
  EXPECT_FALSE(changed([&](cs::Offer& o) { o.files.push_back(file); }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.files[0].size = 11; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.files[0].target = "windows-x86_64"; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.files[0].name = "other"; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.files[0].sha256[0] = 'b'; }));
  EXPECT_FALSE(changed([](cs::Offer& o) { o.files[0].signature = "other"; }));
}
