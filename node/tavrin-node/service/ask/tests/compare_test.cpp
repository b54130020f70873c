/*
 * Checks the form in which two answers are compared: the last number in the text, kept as written,
 * or without a number the last non-blank line, trimmed, lowercased and with inner blanks collapsed
 * to one.
 */
#include "tavrin/service/ask/compare.hpp"

#include <gtest/gtest.h>

namespace tavrin::service::ask {
namespace {

TEST(ComparisonForm, TakesTheLastNumberOrTheLastLine) {
  struct Case {
    const char* text;
    const char* form;
  } cases[] = {
      {"model v1.2 build 34.", "34"},
      {"release 2.0-rc1", "1"},
      {"v1.2.3", "1.2.3"},
      {"x = -5", "-5"},
      {"..5", "5"},
      {"3...", "3"},
      {"-a", "-a"},  // no number: the line itself
      {"-3.5 apples", "-3.5"},
      {"1,000", "000"},
      {"a1.2.3.", "1.2.3"},
      {"The answer is 12.", "12"},
      {"first\n  Hello   World  \r\n \n\n", "hello world"},
      {"", ""},
      {" \t\n ", ""},
  };
  // A comma ends a number, so "1,000" gives "000".
  for (const auto& c : cases) EXPECT_EQ(comparison_form(c.text), c.form) << c.text;
}

}  // namespace
}  // namespace tavrin::service::ask
