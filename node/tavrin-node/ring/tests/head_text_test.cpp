// Logits to tokens, byte pieces to text, token times to the answer's timings and report lines.
#include <gtest/gtest.h>

#include <cstring>

#include "tavrin/ring/command.hpp"
#include "tavrin/ring/head_text.hpp"

using namespace tavrin::ring;
using namespace std::chrono_literals;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(HeadText, PiecesCutInsideACharacterComeOutWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> out;  // text after each piece, then the flushed rest
  } cases[] = {
      {"ascii", {"ab", "c"}, {"ab", "c", ""}},
      {"split euro", {"x\xE2\x82", "\xAC!"}, {"x", "\xE2\x82\xAC!", ""}},
      {"four bytes in three pieces",
       {"\xF0\x9F", "\x98", "\x80"},
       {"", "", "\xF0\x9F\x98\x80", ""}},
      {"invalid byte",
       {"a\xFF"
        "b"},
       {"a\xEF\xBF\xBD"
        "b",
        ""}},
      {"broken sequence", {"\xE2\x28\xA1"}, {"\xEF\xBF\xBD(\xEF\xBF\xBD", ""}},
      {"surrogate", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
      {"unfinished at the end", {"ok\xE2\x82"}, {"ok", "\xEF\xBF\xBD"}},
      // A cut start that can never end well does not wait for the next piece.
      {"hopeless start", {"\xE0\x80", "a"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", "a", ""}},
  };
  for (const auto& c : cases) {
    // The only state carried from one piece to the next, fresh for each case. After "x\xE2\x82"
    // the call returns "x" and two bytes wait here until "\xAC!" completes the euro sign.
    std::string pending;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) got.push_back(push_piece_bytes(pending, bytes(p)));
    // Flushing adds one entry even when nothing waits, so `out` is one longer than `pieces`. Two
    // leftover bytes of one cut character become a single U+FFFD, not two.
    got.push_back(flush_piece_bytes(pending));
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_TRUE(pending.empty()) << c.name;
  }
}

TEST(HeadText, LogitRowsAndTheGreedyChoice) {
  std::vector<float> values{1, 3, 3, 0, 5, 2, 9};  // two rows of 3, a short third row
  // 30 bytes: seven floats and two stray bytes that make up no value.
  std::vector<std::uint8_t> raw(values.size() * 4 + 2);
  std::memcpy(raw.data(), values.data(), values.size() * 4);
  auto rows = logit_rows(raw, 3);
  // Seven values at width 3 fill two rows; the seventh value and the stray bytes are dropped.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(greedy_tokens(rows), (std::vector<std::int32_t>{1, 1}));  // the first of equal values
  // Width 0 must not divide by zero: it gives one row for each whole float, 30 / 4 = 7.
  EXPECT_EQ(logit_rows(raw, 0).size(), 7u);
}

TEST(HeadText, TimingsAndReportLines) {
  auto t = answer_timings({100ms, 130ms, 120ms, 200ms});
  EXPECT_EQ(t.first_token, 100ms);
  EXPECT_EQ(t.longest_gap, 80ms);  // a negative gap counts as zero
  ASSERT_TRUE(t.average_gap);
  // The average runs from the first token to the last, (200 - 100) / 3. Summing the gaps with the
  // negative one as zero would give 110 / 3 instead.
  EXPECT_EQ(*t.average_gap, std::chrono::nanoseconds(100ms) / 3);
  auto one = answer_timings({42ms});
  // One token has no gap, so the average stays empty and the report below leaves out its rate and
  // pause lines.
  EXPECT_FALSE(one.average_gap);
  EXPECT_EQ(one.longest_gap, 0ms);

  HeadResult single;
  single.tokens = {5};
  single.prompt_tokens = 9;
  single.first_token = 42ms;
  EXPECT_EQ(head_report(single), "tavrin: 9 prompt tokens, 1 generated; first token after 42 ms\n");
  HeadResult many = single;
  many.tokens = {5, 6, 7};
  many.average_gap = 25ms;
  many.longest_gap = 30ms;
  EXPECT_EQ(head_report(many),
            "tavrin: 9 prompt tokens, 3 generated; first token after 42 ms\n"
            "tavrin: 25.0 ms per output token (40.00 tokens/s)\n"
            "tavrin: the longest pause between two tokens was 30 ms\n");

  // 1 + 3 tokens over 2 s give 2.00 tokens/s. The time per token is the mean over the answers,
  // with a missing average counted as 0: (0 + 25) / 2 = 12.5 ms.
  ParallelOutcome both{{single, many}, 2s};
  EXPECT_EQ(parallel_report(both),
            "tavrin: 2 prompts at once, 4 tokens in 2.0 s: 2.00 tokens/s together, 12.5 ms per "
            "token each\n"
            "tavrin: first tokens after 42 ms (the first answer) to 42 ms (the last)\n"
            "tavrin: 95% of the first tokens within 42 ms of their prompt\n");
  many.first_token = 1500ms;
  // The soonest answer sits in the middle, so the first and last times must come from the values,
  // not from list order. Here the mean is (25 + 0 + 25) / 3 = 16.7 ms.
  ParallelOutcome late_last{{many, single, many}, 3s};
  EXPECT_EQ(parallel_report(late_last),
            "tavrin: 3 prompts at once, 7 tokens in 3.0 s: 2.33 tokens/s together, 16.7 ms per "
            "token each\n"
            "tavrin: first tokens after 42 ms (the first answer) to 1500 ms (the last)\n"
            "tavrin: 95% of the first tokens within 1500 ms of their prompt\n");

  // The 95th percentile is the nearest rank: of 20 answers the 19th soonest, of 21 the 20th (95% of
  // 21 is 19.95, rounded up).
  std::vector<HeadResult> twenty(20, single);
  // Times run down from 20 ms to 1 ms, so a percentile that relied on input order would fail.
  for (std::size_t i = 0; i < twenty.size(); ++i)
    twenty[i].first_token = std::chrono::milliseconds(20 - i);
  EXPECT_EQ(first_token_percentile(twenty, 95), 19ms);
  twenty.push_back(single);  // 42 ms, the latest
  EXPECT_EQ(first_token_percentile(twenty, 95), 20ms);
  EXPECT_EQ(first_token_percentile({}, 95), 0ms);
  // The third value, the arrival span, changes the opening words only; the rate still divides by
  // the whole time, 4 / 5 s = 0.80.
  ParallelOutcome arriving{{single, many}, 5s, 4000ms};
  EXPECT_EQ(parallel_report(arriving),
            "tavrin: 2 prompts arriving over 4.0 s, 4 tokens in 5.0 s: 0.80 tokens/s together, "
            "12.5 ms per token each\n"
            "tavrin: first tokens after 42 ms (the first answer) to 1500 ms (the last)\n"
            "tavrin: 95% of the first tokens within 1500 ms of their prompt\n");
}
