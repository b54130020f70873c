// The key app's bodies: the records, their defaults, and the reader's account of a body that does
// not read, which the routes show after "the request: ".
#include <gtest/gtest.h>

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/json_testing.hpp"
#include "tavrin/service/key/bodies.hpp"

using namespace tavrin;
using namespace tavrin::service::key;

TEST(KeyBodies, RecordsReadByKeyOrByPosition) {
  // The order of the keys in an object is free, and the spaces and capitals come through
  // unchanged, since the routes do the cleaning.
  EXPECT_EQ(json::from_json<Enroll>(R"({"name":" Ann ","key":"AB"})").value(),
            (Enroll{"AB", " Ann "}));
  EXPECT_EQ(json::from_json<Enroll>(R"(["k","n"])").value(), (Enroll{"k", "n"}));
  // An unknown field is passed over, whatever it holds, and a negative time is read like any other
  // number.
  EXPECT_EQ(
      json::from_json<Approve>(R"({"id":"i","key":"k","untilMs":-1,"signature":"s","more":[{}]})")
          .value(),
      (Approve{"i", "k", -1, "s"}));
  // The largest 64-bit signed value must come through exactly, without rounding.
  EXPECT_EQ(json::from_json<Approve>(R"(["i","k",9223372036854775807,"s"])").value().until_ms,
            9223372036854775807);
  EXPECT_EQ(json::from_json<Ask>(R"({"what":"methods"})").value(),
            (Ask{"methods", "", false, false, 0}));
  EXPECT_EQ(
      json::from_json<Ask>(R"({"what":"methods","systemLock":true,"phone":true,"tokensADay":7})")
          .value(),
      (Ask{"methods", "", true, true, 7}));
  EXPECT_EQ(json::from_json<ById>(R"(["x"])").value(), ById{"x"});
}

TEST(KeyBodies, TheReadersAccountOfABodyThatDoesNotRead) {
  // The routes show the whole account, with where the reading stopped.
  EXPECT_EQ(json::from_json<Enroll>(R"({"key":"k"})").error().message,
            "missing field `name` at line 1 column 11");
  // An array must hold all the values. Column 5 is its closing bracket, where the second value
  // turned out to be missing.
  EXPECT_EQ(json::from_json<Enroll>(R"(["k"])").error().message,
            "invalid length 1, expected struct Enroll with 2 elements at line 1 column 5");
  EXPECT_TRUE(json::refusal<Approve>(R"({"id":"i","key":"k","signature":"s"})")
                  .starts_with("missing field `untilMs`"));
  // One more than the largest 64-bit signed value is refused instead of wrapping to a negative
  // time.
  EXPECT_TRUE(json::refusal<Approve>(
                  R"({"id":"i","key":"k","untilMs":9223372036854775808,"signature":"s"})")
                  .starts_with("invalid value"));
  // The repeated field is reported at once, before the missing ones are noticed.
  EXPECT_TRUE(json::refusal<Approve>(R"({"id":"i","id":"i"})").starts_with("duplicate field `id`"));
  EXPECT_TRUE(json::refusal<Approve>("5").starts_with(
      "invalid type: integer `5`, expected struct Approve"));
  EXPECT_TRUE(json::refusal<Ask>(R"({"key":"k"})").starts_with("missing field `what`"));
  EXPECT_TRUE(
      json::refusal<Enroll>(R"({"key":"k","name":"n"} x)").starts_with("trailing characters"));
  // White space after the value is allowed, unlike the "x" above; "(read)" is what `refusal` gives
  // for a body that reads.
  EXPECT_TRUE(json::refusal<Enroll>(R"({"key":"k","name":"n"})"
                                    "\n\t ") == "(read)");
}
