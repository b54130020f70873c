// The training routes' bodies: which texts read as a record and which give none.
#include <gtest/gtest.h>

#include "tavrin/service/training/bodies.hpp"

namespace tavrin::service::training {
namespace {

TEST(TrainingBodies, WhatReadsAndWhatDoesNot) {
  struct Case {
    const char* body;
    bool recipe;  // reads as a NewRecipe
    bool cut;     // reads as a Cut
  };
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
    EXPECT_EQ(read_new_recipe(c.body).has_value(), c.recipe);
    EXPECT_EQ(read_cut(c.body).has_value(), c.cut);
  }
  EXPECT_EQ(read_cut(R"(["m", "t"])")->base, "m");
}

}  // namespace
}  // namespace tavrin::service::training
