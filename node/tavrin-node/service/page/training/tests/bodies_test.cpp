// The training routes' bodies: which texts read as a record and which give none.
#include <gtest/gtest.h>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/training/bodies.hpp"

namespace tavrin::service::page::training {
namespace {

// Runs tables of request texts through json::read_body and checks which record types accept them.
// Each row is tried against two types, which also shows texts that fit one and not the other.
// Single reads after the tables check the values that land in the fields, including those left
// out.
TEST(TrainingBodies, WhatReadsAndWhatDoesNot) {
  struct Case {
    const char* body;
    bool recipe;  // reads as a NewRecipe
    bool cut;     // reads as a Cut
  };
  // Arrays fill the fields by position, so their length decides: one element makes a NewRecipe,
  // two make a Cut. Unknown members are skipped however deep they nest, but a repeated member, a
  // byte order mark or text after the value refuses the body.
  const Case cases[] = {
      {R"({"text": "t"})", true, false},
      {R"({"base": "m", "text": "t"})", true, true},
      {"{\"base\": \"m\", \"text\": \"t\"}\n", true, true},
      {R"(["m", "t"])", false, true},
      {R"(["t"])", true, false},
      {R"(["m", "t", "x"])", false, false},
      {R"({"other": [{"deep": [[[]]]}], "text": "t"})", true, false},
      {R"({"text": "a", "text": "a"})", false, false},
      {R"({"text": 5})", false, false},
      {R"({"base": null, "text": "t"})", true, false},
      {"\xEF\xBB\xBF{\"text\": \"t\"}", false, false},
      {R"({"text": "t"} x)", false, false},
      {R"("t")", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::read_body<NewRecipe>(c.body, kNewRecipe).has_value(), c.recipe);
    EXPECT_EQ(json::read_body<Cut>(c.body, kCut).has_value(), c.cut);
  }
  EXPECT_EQ(json::read_body<Cut>(R"(["m", "t"])", kCut)->base, "m");
}

TEST(TrainingBodies, AStartAndAVersionName) {
  struct Case {
    const char* body;
    bool start;    // reads as a Start
    bool publish;  // reads as a Publish
  };
  // The limits are tested from both sides: "measure" takes 4294967295 and refuses 4294967296,
  // "bits" takes 255 and refuses 256. Null is accepted for "base" but not for "measure".
  const Case cases[] = {
      {R"(["r", "/d"])", true, false},
      {R"(["r"])", false, true},
      {R"(["r", "/d", null, 0, "p", "s", "x"])", false, false},
      {R"({"recipe": "r", "data": "/d", "base": null})", true, false},
      {R"({"recipe": "r", "data": "/d", "measure": 4294967295})", true, false},
      {R"({"recipe": "r", "data": "/d", "measure": 4294967296})", false, false},
      {R"({"recipe": "r", "data": "/d", "measure": 1.0})", false, false},
      {R"({"recipe": "r", "data": "/d", "measure": -1})", false, false},
      {R"({"recipe": "r", "data": "/d", "measure": null})", false, false},
      {R"({"recipe": "r"})", false, false},
      {R"({"name": "v"})", false, true},
      {R"({"name": "v", "bits": 255})", false, true},
      {R"({"name": "v", "bits": 256})", false, false},
      {R"({"name": "v", "bits": -1})", false, false},
      {R"({"name": "v", "name": "v"})", false, false},
      {R"({"name": 3})", false, false},
      {R"(["v", 8, 1])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::read_body<Start>(c.body, kStart).has_value(), c.start);
    EXPECT_EQ(json::read_body<Publish>(c.body, kPublish).has_value(), c.publish);
  }
  // Two elements are enough for a Start; the trailing fields keep their defaults.
  const auto start = json::read_body<Start>(R"(["r", "/d"])", kStart);
  EXPECT_FALSE(start->base);
  EXPECT_EQ(start->measure, 0u);
  EXPECT_EQ(start->project, "");
  EXPECT_EQ(json::read_body<Start>(R"(["r", "/d", "b", 5, "p", "s"])", kStart)->dataset, "s");
  // Zero stands for "not given" here, and publish_bits later turns it into 4.
  EXPECT_EQ(json::read_body<Publish>(R"({"name": "v"})", kPublish)->bits, 0);
}

}  // namespace
}  // namespace tavrin::service::page::training
