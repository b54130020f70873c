// The review's readers: the review's mark body, and which values are records and where their
// answers stand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/data/bodies.hpp"
#include "tavrin/service/page/data/review.hpp"

namespace tavrin::service::page::data {
namespace {

using ReviewJson = nlohmann::json;

// Checks how a mark's body is read, which JSON values count as a question with its answer, and how
// a file's text is cut into lines. A record can be flat, with the two texts under known keys, or a
// chat under "messages". Next to the texts read_record gives the place of the answer, as a key or
// as an index into the messages, so the answer can be found again in the value it came from.
TEST(ReviewMark, GradeMayBeAbsentFromAnObjectButNotFromAnArray) {
  auto only_key = json::read_body<Mark>(R"({"key": "a#1"})", kMark);
  ASSERT_TRUE(only_key);
  EXPECT_FALSE(only_key->grade);
  EXPECT_FALSE(only_key->answer);
  // An array has no keys, so the grade's place must be filled, if only with null; the answer comes
  // last and may be left off.
  EXPECT_FALSE(json::read_body<Mark>(R"(["a#1"])", kMark));
  auto nulls = json::read_body<Mark>(R"(["a#1", null])", kMark);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->grade);
  EXPECT_EQ(json::read_body<Mark>(R"({"key": "a#1", "grade": null, "answer": "x"})", kMark)->answer,
            "x");
  // The key is required, must be a string and may come only once. The grade cannot be a boolean,
  // and an array takes at most three values.
  for (const char* bad : {R"({"grade": "good"})", R"({"key": 1})", R"({"key": "a", "key": "a"})",
                          R"({"key": "a", "grade": true})", R"(["a", "good", "x", 4])"})
    EXPECT_FALSE(json::read_body<Mark>(bad, kMark)) << bad;
}

TEST(ReviewRecords, TheFormsOfARecord) {
  struct Case {
    const char* value;
    bool record;
    std::string question, answer;
    AnswerPlace place;
  };
  // A flat record takes the first known key that holds a string, so with "question" set to 1 the
  // prompt is used. A list under "messages" rules out the flat form even when it is empty, but a
  // string there does not. A chat gives the first user text and the last assistant text, in either
  // order: u1 and a2 at index 4 in the five-message row. Content that is not a string does not
  // count.
  const Case cases[] = {
      {R"({"prompt": "p", "question": "q", "answer": "a"})", true, "q", "a", std::string("answer")},
      {R"({"question": 1, "prompt": "p", "target": "t"})", true, "p", "t", std::string("target")},
      {R"({"savol": "s", "javob": ""})", true, "s", "", std::string("javob")},
      {R"({"question": "q"})", false, "", "", std::size_t(0)},
      {R"({"messages": [], "question": "q", "answer": "a"})", false, "", "", std::size_t(0)},
      {R"({"messages": "text", "question": "q", "answer": "a"})", true, "q", "a",
       std::string("answer")},
      {R"({"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "u1"},
                        {"role": "assistant", "content": "a1"}, {"role": "user", "content": "u2"},
                        {"role": "assistant", "content": "a2"}]})",
       true, "u1", "a2", std::size_t(4)},
      {R"({"messages": [{"role": "assistant", "content": "a"}, {"role": "user", "content": "u"}]})",
       true, "u", "a", std::size_t(0)},
      {R"({"messages": [{"role": "user", "content": [{"type": "text"}]},
                        {"role": "assistant", "content": "a"}]})",
       false, "", "", std::size_t(0)},
      {R"({"messages": [{"role": "user", "content": "u"}]})", false, "", "", std::size_t(0)},
      {R"(["question", "answer"])", false, "", "", std::size_t(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto record = read_record(ReviewJson::parse(c.value));
    ASSERT_EQ(record.has_value(), c.record);
    // The refused rows fill the remaining fields with blanks that are not compared.
    if (!record) continue;
    EXPECT_EQ(record->question, c.question);
    EXPECT_EQ(record->answer, c.answer);
    EXPECT_EQ(record->place, c.place);
  }
}

TEST(ReviewRecords, LinesOfARecordFile) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(record_lines(""), Lines{});
  // A blank line is kept as an empty one, so later lines keep their positions. The final line end
  // closes "b" and opens no further line.
  EXPECT_EQ(record_lines("a\r\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(record_lines("a\nb"), (Lines{"a", "b"}));
  // A carriage return is dropped only in front of a newline; alone at the end it belongs to the
  // line. The lines are views, so the text they come from must outlive them.
  EXPECT_EQ(record_lines("a\r"), (Lines{"a\r"}));
  EXPECT_EQ(record_lines("\n"), (Lines{""}));
}

}  // namespace
}  // namespace tavrin::service::page::data
