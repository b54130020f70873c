// The vision jobs' and streams' rules that are tables: their bodies as strict records, the numbers
// a gather keeps, the classes and confidence of a labelling, the names of a report's pictures, and
// the plain decimals the workers are given.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/vision/job_bodies.hpp"
#include "tavrin/service/page/vision/job_routes.hpp"
#include "tavrin/service/page/vision/served_list.hpp"

namespace tavrin::service::page::vision {
namespace {

// Holds pure functions to tables of inputs and expected results, without workers or files. Each
// body text is read as four different records, so one row shows which of them accept it and which
// do not. `nested` builds arrays within arrays for the depth cases: `nested(2)` is `[[]]`. The
// remaining tests take the edges of each range or length and the first value beyond them, to tell
// values that are clamped from those replaced by a default.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(VisionJobBodies, ReadAsStrictRecords) {
  struct Case {
    std::string body;
    bool gather, autolabel, evaluate, stream;
  };
  // Keys a record does not know are skipped: `"set":null` passes as an autolabel body but fails as
  // an evaluate body, whose `set` may be left out but not null. An array fills the fields by
  // position. `most` stops at 4294967295, the largest unsigned 32-bit number, and must be written
  // as an integer, so `1e2` fails. Depth counts the outer object: 126 + 1 levels of `zones` read
  // and 127 + 1 do not, while the skipped `other` may be 1000 deep.
  const Case cases[] = {
      {R"({"source":"0"})", true, false, false, false},
      {R"({"source":"0","most":null,"every":null,"minutes":null})", true, false, false, false},
      {R"({"source":"0","most":4294967295})", true, false, false, false},
      {R"({"source":"0","most":4294967296})", false, false, false, false},
      {R"({"source":"0","most":1.5})", false, false, false, false},
      {R"({"source":"0","most":-1})", false, false, false, false},
      {R"({"source":"0","most":1e2})", false, false, false, false},
      {R"({"source":"0","motion":null})", false, false, false, false},
      {R"({"model":"m"})", false, true, true, false},
      {R"({"model":"m","set":null})", false, true, false, false},
      {R"({"model":"m","classes":["a",1]})", false, false, true, false},
      {R"({"model":"m","gate":[1,{"a":[]},"x"]})", false, true, true, false},
      {R"({"model":"m","model":"n"})", false, false, false, false},
      {R"(["m"])", true, true, true, false},
      {R"(["n","s"])", false, false, true, true},
      {R"({"name":"n","source":"s","zones":null,"send":null,"conf":null})", true, false, false,
       true},
      {R"({"name":"n","source":"s","run":null})", true, false, false, false},
      {R"({"name":"n","source":"s","zones":)" + nested(126) + "}", true, false, false, true},
      {R"({"name":"n","source":"s","zones":)" + nested(127) + "}", true, false, false, false},
      {R"({"name":"n","source":"s","other":)" + nested(1000) + "}", true, false, false, true},
      {R"({"source":"0"} x)", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the deepest body has over 2000.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(json::read_body<Gather>(c.body, kGather).has_value(), c.gather);
    EXPECT_EQ(json::read_body<Autolabel>(c.body, kAutolabel).has_value(), c.autolabel);
    EXPECT_EQ(json::read_body<Evaluate>(c.body, kEvaluate).has_value(), c.evaluate);
    EXPECT_EQ(json::read_body<streams::Asked>(c.body, streams::kAsked).has_value(), c.stream);
  }
  const auto evaluate = json::read_body<Evaluate>(R"({"model":"m"})", kEvaluate);
  ASSERT_TRUE(evaluate);
  // A `set` left out becomes the empty string.
  EXPECT_EQ(evaluate->set, "");
  EXPECT_FALSE(evaluate->held_back);
  EXPECT_TRUE(evaluate->gate.empty());
  // A repeated key of a free value keeps its last value.
  const auto asked = json::read_body<streams::Asked>(
      R"({"name":"n","source":"s","zones":{"b":1,"a":2,"b":3}})", streams::kAsked);
  // Both the body and its `zones` are optional, so both are checked before they are dereferenced.
  ASSERT_TRUE(asked && asked->zones);
  EXPECT_EQ((*asked->zones)["b"], 3);
  EXPECT_EQ(asked->zones->size(), 2u);
}

TEST(VisionJobRules, TheNumbersOfAGather) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A missing `given` shows as -99 in a failure's message, a number no row uses.
  struct Every {
    std::optional<double> given;
    double kept;
  };
  // The range is 0 to 3600 with both ends included. Anything outside falls back to the default and
  // not to the nearest end: 3600.5 gives 2, not 3600.
  for (const Every& c : {Every{std::nullopt, 2}, Every{0, 0}, Every{3600, 3600}, Every{3600.5, 2},
                         Every{-1, 2}, Every{0.5, 0.5}, Every{nan, 2}, Every{inf, 2}})
    EXPECT_EQ(gather_every(c.given), c.kept) << c.given.value_or(-99);
  // Here only the upper side is clamped: 5000 becomes 1440, while zero, negative and non-finite
  // values give the default 30.
  for (const Every& c : {Every{std::nullopt, 30}, Every{0, 30}, Every{-5, 30}, Every{5000, 1440},
                         Every{0.5, 0.5}, Every{nan, 30}, Every{inf, 30}})
    EXPECT_EQ(gather_minutes(c.given), c.kept) << c.given.value_or(-99);
  // Clamped at both ends, 1 and 20000; the default 500 is only for a missing number.
  EXPECT_EQ(gather_most(std::nullopt), 500u);
  EXPECT_EQ(gather_most(0), 1u);
  EXPECT_EQ(gather_most(30000), 20000u);
  EXPECT_EQ(gather_most(20000), 20000u);
  EXPECT_EQ(usable_source(" 0 "), "0");
  EXPECT_EQ(usable_source(std::string(500, 'a')), std::string(500, 'a'));
  // Refused are 501 characters, blank text and control characters, including U+0085, which is C2
  // 85 in UTF-8. That literal is split before the `b` because a hex escape takes every hex digit
  // after it, and `b` is one.
  for (const std::string& bad :
       {std::string(501, 'a'), std::string("   "), std::string("a\tb"), std::string("a\nb"),
        std::string("a\xC2\x85"
                    "b"),
        std::string()})
    EXPECT_FALSE(usable_source(bad)) << bad.substr(0, 10);
}

TEST(VisionJobRules, TheClassesAndConfidenceOfALabelling) {
  // Names are trimmed, and a name with a comma is dropped whole, not split in two.
  EXPECT_EQ(used_classes({" cat ", "", "a,b", "dog", "\t"}),
            (std::vector<std::string>{"cat", "dog"}));
  // Of 250 names the first 200 stay in their order, so the last one is `c199`.
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("c" + std::to_string(i));
  const auto used = used_classes(many);
  ASSERT_EQ(used.size(), 200u);
  EXPECT_EQ(used.back(), "c199");
  EXPECT_EQ(autolabel_conf(0.01), 0.01);
  EXPECT_EQ(autolabel_conf(0.99), 0.99);
  // Outside 0.01 to 0.99 the default 0.35 is used, not the nearest end.
  EXPECT_EQ(autolabel_conf(0.005), 0.35);
  EXPECT_EQ(autolabel_conf(1), 0.35);
  EXPECT_EQ(autolabel_conf(std::nullopt), 0.35);
}

TEST(VisionJobRules, TheNamesOfAReportsPictures) {
  // The longest good name has 60 characters before `.jpg`; 61 are refused below.
  for (const std::string& good : {std::string("a.jpg"), std::string("sample-1.jpg"),
                                  std::string(60, 'a') + ".jpg", std::string("A.b.jpg")})
    EXPECT_TRUE(is_report_picture(good)) << good;
  // The ending is case-sensitive, and percent escapes are not decoded: `a%2Ejpg` would otherwise
  // pass as `a.jpg`.
  for (const std::string& bad :
       {std::string("a.png"), std::string(61, 'a') + ".jpg", std::string("a..jpg"),
        std::string("a%2Ejpg"), std::string("a/b.jpg"), std::string("a_b.jpg"),
        std::string("a.JPG"), std::string()})
    EXPECT_FALSE(is_report_picture(bad)) << bad;
}

TEST(VisionJobRules, PlainDecimals) {
  EXPECT_EQ(plain_decimal(2), "2");
  EXPECT_EQ(plain_decimal(0), "0");
  EXPECT_EQ(plain_decimal(0.5), "0.5");
  EXPECT_EQ(plain_decimal(0.35), "0.35");
  EXPECT_EQ(plain_decimal(1440), "1440");
  // Small numbers are written out without an exponent, and whole ones above without a decimal
  // point.
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(3600), "3600");
}

}  // namespace
}  // namespace tavrin::service::page::vision
