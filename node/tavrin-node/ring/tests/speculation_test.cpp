// The head's sampler and the checks of a draft, the guesses from what was said, and the statistics
// that choose how long a draft is worth making.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "tavrin/ring/speculation.hpp"

using namespace tavrin::ring;

namespace {

using Tokens = std::vector<std::int32_t>;

SamplingSettings with(float temperature, std::int32_t top_k = 0, float top_p = 1, float min_p = 0) {
  SamplingSettings s;
  s.temperature = temperature;
  s.top_k = top_k;
  s.top_p = top_p;
  s.min_p = min_p;
  return s;
}

Tokens ids(const std::vector<Candidate>& dist) {
  Tokens out;
  for (const auto& c : dist) out.push_back(c.token);
  return out;
}

}  // namespace

TEST(Speculation, LookupGuessesWhatFollowedTheLatestEarlierOccurrence) {
  struct Case {
    const char* name;
    Tokens context;
    std::size_t n;
    Tokens draft;
  } cases[] = {
      {"three tokens seen before", {5, 6, 7, 5, 6, 7}, 4, {5, 6, 7}},
      {"too short for three, no pair, one token", {1, 2, 1}, 5, {2, 1}},
      {"one token over and over: what followed, up to the end", {4, 9, 9, 9}, 3, {9}},
      {"what followed fits before the end", {1, 2, 3, 4, 5, 1, 2, 3}, 2, {4, 5}},
      {"one token", {9}, 4, {}},
      {"nothing seen before", {1, 2, 3, 4}, 4, {}},
      {"the latest occurrence wins", {1, 2, 8, 1, 2, 9, 7, 1, 2}, 2, {9, 7}},
      {"three beat a later pair", {4, 1, 2, 5, 3, 1, 2, 6, 4, 1, 2}, 1, {5}},
      {"cut at n", {3, 4, 5, 6, 7, 8, 3, 4}, 2, {5, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_draft(c.context, c.n), c.draft) << c.name;
}

TEST(Speculation, TheGreedyCheckKeepsTheMatchingPrefixAndTheModelsNextToken) {
  struct Case {
    Tokens verified, draft, kept;
  } cases[] = {
      {{1, 2, 3}, {1, 9}, {1, 2}},
      {{1, 2, 3}, {}, {1}},
      {{1, 2, 3}, {1, 2}, {1, 2, 3}},
      {{4, 2, 3}, {1, 2}, {4}},
      {{1, 2}, {1, 2, 3}, {1, 2}},  // the rows ran out: only what was checked
      {{}, {1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_prefix(c.verified, c.draft), c.kept);
}

TEST(Speculation, DrawsFollowSplitMix64) {
  std::uint64_t state = 0;
  EXPECT_EQ(next_draw(state), static_cast<double>(0xE220A8397B1DCDAFull) * 0x1p-64);
  EXPECT_EQ(state, kGoldenGamma);
  EXPECT_EQ(next_draw(state), static_cast<double>(0x6E789E6AA1B965F4ull) * 0x1p-64);
}

TEST(Speculation, TheDistributionCutsOnTheRawLogits) {
  const std::vector<float> softmax{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
  EXPECT_EQ(ids(token_distribution(softmax, with(1, 0, 0.5f))), (Tokens{0}));
  EXPECT_EQ(ids(token_distribution(softmax, with(1, 0, 0.95f))), (Tokens{0, 1, 2}));
  EXPECT_EQ(ids(token_distribution(softmax, with(1, 2))), (Tokens{0, 1}));
  EXPECT_EQ(ids(token_distribution(softmax, with(1, 9))),
            (Tokens{0, 1, 2}));  // top_k beyond the row: no cut

  const std::vector<float> row{0.0f, 2.0f, -1.0f, 1.5f};
  EXPECT_EQ(ids(token_distribution(row, with(1, 0, 1, 0.5f))), (Tokens{1, 3}));
  EXPECT_EQ(ids(token_distribution(row, with(1, 0, 1, 0.99f))),
            (Tokens{1}));  // at least the best one

  // Equal logits keep ascending ids; the probabilities follow the temperature and sum to 1.
  const auto even = token_distribution(std::vector<float>{1, 3, 3, 0, 3}, with(0.5f));
  EXPECT_EQ(ids(even), (Tokens{1, 2, 4, 0, 3}));
  double sum = 0;
  for (const auto& c : even) sum += c.value;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(even[0].value, even[2].value);
  EXPECT_NEAR(even[0].value / even[3].value, std::exp(4.0), 1e-9);  // (3 - 1) / 0.5

  // A temperature of 0 (or NaN) is the coldest one, not a division by zero.
  for (float t : {0.0f, std::nanf("")}) {
    const auto cold = token_distribution(std::vector<float>{1, 3}, with(t));
    EXPECT_EQ(cold[0].token, 1);
    EXPECT_DOUBLE_EQ(cold[0].value, 1.0);
  }
}

TEST(Speculation, SampledChecksAcceptRejectAndAdvanceTheState) {
  // Rows whose best token is 2, then 0, then 1.
  const std::vector<std::vector<float>> rows{{0, 1, 5}, {5, 1, 0}, {0, 5, 1}};
  const auto one = with(1, 1);  // top_k 1: the best token has probability 1
  struct Case {
    const char* name;
    std::size_t rows;
    Tokens draft, out;
    int draws;
  } cases[] = {
      {"no draft: one token", 1, {}, {2}, 1},
      {"every guess right", 3, {2, 0}, {2, 0, 1}, 3},
      {"second guess wrong: replaced", 3, {2, 1}, {2, 0}, 3},
      {"first guess wrong", 3, {0, 0}, {2}, 2},
      {"rows run out", 2, {2, 0}, {2, 0}, 2},
  };
  for (const auto& c : cases) {
    std::uint64_t state = 7;
    const std::vector<std::vector<float>> some(rows.begin(),
                                               rows.begin() + static_cast<std::ptrdiff_t>(c.rows));
    EXPECT_EQ(sample_speculative(some, c.draft, one, state), c.out) << c.name;
    EXPECT_EQ(state, 7 + static_cast<std::uint64_t>(c.draws) * kGoldenGamma) << c.name;
  }
}

// Whatever the draft, the first token follows the model's distribution: a draft token is kept with
// its probability, and a rejected one is replaced in proportion to the others.
TEST(Speculation, SampledChecksKeepTheModelsDistribution) {
  const std::vector<std::vector<float>> rows{{std::log(0.7f), std::log(0.2f), std::log(0.1f)},
                                             {0, 0, 0}};
  for (const std::int32_t guess : {0, 1, 2}) {
    int counts[3] = {0, 0, 0};
    constexpr int kTrials = 20000;
    for (int i = 0; i < kTrials; ++i) {
      std::uint64_t state = static_cast<std::uint64_t>(i) ^ kGoldenGamma;
      const Tokens draft{guess};
      const auto out = sample_speculative(rows, draft, with(1), state);
      ASSERT_FALSE(out.empty());
      ++counts[out[0]];
    }
    EXPECT_NEAR(counts[0] / double(kTrials), 0.7, 0.015) << "guess " << guess;
    EXPECT_NEAR(counts[1] / double(kTrials), 0.2, 0.015) << "guess " << guess;
    EXPECT_NEAR(counts[2] / double(kTrials), 0.1, 0.015) << "guess " << guess;
  }
}

TEST(Speculation, DraftLengthsWaitForABaseAndFollowWhatIsAccepted) {
  SpeculationStats st;
  EXPECT_EQ(choose_draft_length(st, 4), 0u);  // no step without a draft measured yet
  // No draft goes before three steps without one were measured.
  for (double s : {0.3, 0.1}) {
    update_speculation_stats(st, 0, 0, s);
    EXPECT_EQ(choose_draft_length(st, 4), 0u) << s;
  }
  update_speculation_stats(st, 0, 0, 0.2);
  ASSERT_TRUE(st.base_seconds);
  EXPECT_DOUBLE_EQ(*st.base_seconds, 0.1);
  // What a guess costs is not known yet: one guessed token finds it out.
  EXPECT_EQ(choose_draft_length(st, 4), 1u);
  EXPECT_EQ(choose_draft_length(st, 0), 0u);

  // The cost of a guessed token is the middle of the latest drafted steps' costs per guessed
  // token; a drafted step quicker than the base adds nothing but the time spent guessing, and one
  // slowed by something else (a guessed token for no more than the base) moves it little.
  update_speculation_stats(st, 4, 4, 0.14);
  EXPECT_DOUBLE_EQ(st.extra_seconds, 0.01);
  EXPECT_DOUBLE_EQ(st.accepted, 4.0);
  EXPECT_DOUBLE_EQ(st.missed, 0.0);
  update_speculation_stats(st, 4, 1, 0.05);
  EXPECT_DOUBLE_EQ(st.extra_seconds, 0.005);
  EXPECT_DOUBLE_EQ(st.accepted, 0.97 * 4 + 1);
  EXPECT_DOUBLE_EQ(st.missed, 1.0);
  update_speculation_stats(st, 2, 2, 0.05, 0.05);
  EXPECT_DOUBLE_EQ(st.extra_seconds, 0.01);
  update_speculation_stats(st, 4, 4, 2.0);
  EXPECT_DOUBLE_EQ(st.extra_seconds, (0.01 + 0.025) / 2);
  for (int i = 0; i < 3; ++i) update_speculation_stats(st, 1, 1, 0.13);
  EXPECT_DOUBLE_EQ(st.extra_seconds, 0.03);  // the five latest: 0.025, 0.1 and 0.03 three times

  // The base is the quickest of the five latest steps without a draft: the first steps of a
  // request, slower step by step less, and a step slowed by something else do not make it; five
  // slower steps in a row do.
  SpeculationStats quickest;
  const std::vector<std::pair<double, double>> steps = {
      {0.5, 0.5}, {0.4, 0.4}, {0.2, 0.2}, {0.25, 0.2}, {0.1, 0.1},          {3.0, 0.1},
      {0.3, 0.1}, {0.3, 0.1}, {0.3, 0.1}, {0.3, 0.3},  {std::nan(""), 0.3}, {0.2, 0.2}};
  for (const auto& [seconds, expected] : steps) {
    update_speculation_stats(quickest, 0, 0, seconds);
    EXPECT_DOUBLE_EQ(*quickest.base_seconds, expected) << seconds;
  }
  // As a ring measured it: a slow start, then guesses of one token, half of them confirmed, whose
  // steps take half as long again as a step without them: they bring what they cost, no draft.
  SpeculationStats even;
  for (double s : {0.1, 0.085, 0.034, 0.0395, 0.0275, 0.0262, 0.0264, 0.023, 0.024})
    update_speculation_stats(even, 0, 0, s);
  for (int i = 0; i < 8; ++i) update_speculation_stats(even, 1, i % 2, 0.035);
  EXPECT_EQ(best_draft_length(even, 4), 0u);

  // Every 32nd choice measures the base again.
  SpeculationStats every;
  for (int i = 0; i < 3; ++i) update_speculation_stats(every, 0, 0, 1);
  update_speculation_stats(every, 3, 3, 1);
  for (std::uint64_t i = 1; i <= 64; ++i)
    EXPECT_EQ(choose_draft_length(every, 3), i % 32 == 0 ? 0u : 3u) << i;

  const auto measured = [](double base) {
    SpeculationStats s;
    for (int i = 0; i < 3; ++i) update_speculation_stats(s, 0, 0, base);
    return s;
  };
  // One guess of a dear draft model that missed is enough to stop, even when its step looked
  // quicker than the base.
  SpeculationStats wrong = measured(1);
  ASSERT_EQ(choose_draft_length(wrong, 4), 1u);
  update_speculation_stats(wrong, 1, 0, 0.9, 0.5);
  EXPECT_EQ(choose_draft_length(wrong, 4), 0u);
  // Guesses that miss and cost a little, or that cost more than they bring: no draft.
  SpeculationStats misses = measured(1);
  for (int i = 0; i < 20; ++i) update_speculation_stats(misses, 4, 0, 1.2);
  EXPECT_EQ(choose_draft_length(misses, 4), 0u);
  // Guesses that were not mostly wrong but looked dear go on one token at a time until three
  // steps measured their cost; then they are tried again on every 8th choice that does not
  // measure the base. Missed ones are not.
  SpeculationStats dear = measured(1);
  update_speculation_stats(dear, 1, 1, 6);
  EXPECT_DOUBLE_EQ(dear.extra_seconds,
                   1.0);  // a step slowed by something else: a step per guess at most
  EXPECT_EQ(choose_draft_length(dear, 4), 1u);
  update_speculation_stats(dear, 1, 1, 2);
  EXPECT_EQ(choose_draft_length(dear, 4), 1u);
  update_speculation_stats(dear, 1, 1, 2);
  for (std::uint64_t i = 3; i <= 34; ++i)
    EXPECT_EQ(choose_draft_length(dear, 4), i % 8 == 0 && i != 32 ? 1u : 0u) << i;
  for (std::uint64_t i = 1; i <= 32; ++i) EXPECT_EQ(choose_draft_length(wrong, 4), 0u) << i;
  // Guesses that mostly hit at a small cost: a draft longer than one.
  SpeculationStats hits = measured(1);
  for (int i = 0; i < 20; ++i) update_speculation_stats(hits, 4, 4, 1.1);
  EXPECT_EQ(choose_draft_length(hits, 4), 4u);
  EXPECT_EQ(choose_draft_length(hits, 0), 0u);
}
