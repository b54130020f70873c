// The test-set and expert routes' bodies: which texts read as their record and which give none.
#include <gtest/gtest.h>

#include <string>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/evaluation/bodies.hpp"

namespace tavrin::service::page::evaluation {
namespace {

// Each text goes through json::read_body with a record's table, and the returned optional says
// whether it was read. The first test tries every text against four tables, so a row also shows
// that a body good for one record can fail another. It then looks at the values of one accepted
// Review. The second test does the same for the run options, where a field left out must stay
// apart from one given as zero.
TEST(EvaluationBodies, WhatReadsAndWhatDoesNot) {
  std::string deep = "[]";
  // 200 wraps around "[]" make 201 nested arrays. They sit under "more", a key that the Review row
  // does not need, so skipping an unknown value must cope with that depth too.
  for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
  struct Case {
    std::string body;
    bool create, review, vote, asked;
  };
  // The flags stand in the order create, review, vote, asked. A bare array can fill a record by
  // position, as the second row does for Create. After the JSON a newline is accepted, but further
  // text is not, nor is a byte order mark before it.
  const Case cases[] = {
      {R"({"name": "n", "file": "f", "kind": "language", "check": "exact"})", true, false, false,
       true},
      {R"(["n", "f", "language", "exact"])", true, false, false, false},
      {R"({"name": "n", "file": "f", "kind": "language"})", false, false, false, true},
      // A repeated key fails the record that has it; another record skips it.
      {R"({"name": "n", "name": "n", "file": "f", "kind": "k", "check": "c"})", false, false, false,
       true},
      {R"({"marks": [[3, true]]})", false, true, false, true},
      {R"({"marks": [[3]]})", false, false, false, true},
      {R"({"marks": [{"n": 1, "right": false, "correct": "x"}], "more": )" + deep + "}", false,
       true, false, true},
      {R"({"marks": [{"n": -1, "right": false}]})", false, false, false, true},
      {R"({"marks": [{"n": 1, "right": "yes"}]})", false, false, false, true},
      {R"({"a": "r-1", "b": "r-2", "n": 4, "better": "tie"})", false, false, true, true},
      {R"({"a": "r-1", "b": "r-2", "n": 4})", false, false, false, true},
      {R"({"a": "r-1", "b": "r-2", "n": "4", "better": "tie"})", false, false, false, true},
      {R"({"model": "m", "run": null, "text": null})", false, false, false, true},
      {R"({"model": 5})", false, false, false, false},
      {"{}\n", false, false, false, true},
      {"{} x", false, false, false, false},
      {"\xEF\xBB\xBF{}", false, false, false, false},
      {R"("text")", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    // The nested body is over 400 bytes long, so the trace shows just the start of each text.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(json::read_body<Create>(c.body, kCreate).has_value(), c.create);
    EXPECT_EQ(json::read_body<Review>(c.body, kReview).has_value(), c.review);
    EXPECT_EQ(json::read_body<Vote>(c.body, kVote).has_value(), c.vote);
    EXPECT_EQ(json::read_body<Asked>(c.body, kAsked).has_value(), c.asked);
  }
  // A mark given as an array is filled by position: 3 goes to n and true to right. The third place
  // may be left out, while [[3]] above fails for want of the second.
  const auto mark = json::read_body<Review>(R"({"marks": [[3, true]]})", kReview);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->marks.at(0).n, 3u);
  EXPECT_TRUE(mark->marks.at(0).right);
  EXPECT_EQ(mark->marks.at(0).correct, "");
}

TEST(EvaluationBodies, RunOptionsReadWholeOrNotAtAll) {
  const auto zero =
      json::read_body<EvalOptions>(R"({"limit": 0, "knowledge": "docs"})", kEvalOptions);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->limit, 0u);
  EXPECT_EQ(zero->knowledge, "docs");
  // A limit that is text makes the whole body unread, its knowledge with it.
  EXPECT_FALSE(
      json::read_body<EvalOptions>(R"({"limit": "5", "knowledge": "docs"})", kEvalOptions));
  // 4294967296 is 2^32, one more than 32 unsigned bits hold; it must fail the body and not wrap
  // round to a limit of 0.
  EXPECT_FALSE(json::read_body<EvalOptions>(R"({"limit": 4294967296})", kEvalOptions));
  const auto none = json::read_body<EvalOptions>(R"({"other": 1})", kEvalOptions);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->limit);
  EXPECT_FALSE(none->knowledge);
}

}  // namespace
}  // namespace tavrin::service::page::evaluation
