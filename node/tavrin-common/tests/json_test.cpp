#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/common/json.hpp"

using namespace tavrin;
using namespace tavrin::json;

namespace {

// A small record with one field of each need, to exercise the record rules.
struct PlainRec {
  std::string a;
  std::uint64_t b = 7;
  std::optional<std::string> c;
};

Result<PlainRec> read_rec(Reader& r) {
  PlainRec out;
  auto ok = read_record(r, "struct Rec", {{"a"}, {"b", Need::Default}, {"c", Need::Optional}},
                        [&](std::size_t i) -> Result<void> {
                          switch (i) {
                            case 0: {
                              auto v = r.string();
                              if (!v) return std::unexpected(v.error());
                              out.a = *v;
                              return {};
                            }
                            case 1: {
                              auto v = r.u64();
                              if (!v) return std::unexpected(v.error());
                              out.b = *v;
                              return {};
                            }
                            default: {
                              if (r.at_null()) return r.null();
                              auto v = r.string();
                              if (!v) return std::unexpected(v.error());
                              out.c = *v;
                              return {};
                            }
                          }
                        });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

Result<PlainRec> parse(std::string_view text) { return read_document(text, read_rec); }

}  // namespace

TEST(JsonRecord, ObjectAndArrayForms) {
  auto r = parse(R"( {"c":"z", "extra": {"deep": [1, [2, {"x": null}]]}, "a":"x"} )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->a, "x");
  EXPECT_EQ(r->b, 7u);
  EXPECT_EQ(r->c, "z");
  auto arr = parse(R"(["x", 3, null])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->b, 3u);
  EXPECT_FALSE(arr->c);
}

TEST(JsonRecord, RefusalTexts) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {"{\"a\":\"x\",\n\"a\":\"y\"}", "duplicate field `a` at line 2 column 3"},
      {R"(["x",1])", "invalid length 2, expected struct Rec with 3 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"(["x",1,null,4])", "trailing characters at line 1 column 13"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 8"},
      {R"({"a":"x","b":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"a":"x","b":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
      {R"({"a":"x","b":null})", "invalid type: null, expected u64 at line 1 column 17"},
      {R"({"a":"x"} x)", "trailing characters at line 1 column 11"},
      {R"({"a":"x"}{})", "trailing characters at line 1 column 10"},
      {R"({"a":"x")", "EOF while parsing a value at line 1 column 8"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
}

TEST(JsonReader, NestingLimitCountsOnlyReadLevels) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  auto read_any = [](std::string_view t) {
    return read_document(t, [](Reader& r) { return r.any(); });
  };
  EXPECT_TRUE(read_any(nested(127)));
  auto deep = read_any(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
  // Skipped values may nest far deeper, and very deep input neither recurse nor crash.
  std::string skipped = R"({"a":"x","skip":)" + nested(200000) + "}";
  EXPECT_TRUE(parse(skipped));
  EXPECT_FALSE(read_any(nested(300000)));
}

TEST(JsonReader, GenericValuesAndIntegerKeys) {
  auto v = read_document(R"([1, -2, 18446744073709551615, 2.5, "s", {"k":1,"k":2}, null, true])",
                         [](Reader& r) { return r.any(); });
  ASSERT_TRUE(v) << v.error().message;
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.str(), R"([1,-2,18446744073709551615,2.5,"s",{"k":2},null,true])");
  Reader r("{}");
  EXPECT_EQ(*r.key_u64("17"), 17u);
  EXPECT_FALSE(r.key_u64("017"));
  EXPECT_FALSE(r.key_u64(" 7"));
  EXPECT_FALSE(r.key_u64("+7"));
  EXPECT_EQ(*r.key_i64("-1"), -1);
  EXPECT_FALSE(r.key_u32("4294967296"));
}

// Members keep their first place when a key repeats, and an object of very many members reads in
// time in proportion to its size (a search of the members before each one would take hours here).
TEST(JsonReader, GenericObjectsOfManyMembers) {
  auto v = read_document(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})", [](Reader& r) { return r.any(); });
  ASSERT_TRUE(v) << v.error().message;
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.str(), R"({"b":3,"a":{"x":[2]}})");

  std::string many = "{";
  constexpr int kMembers = 300'000;
  for (int i = 0; i < kMembers; ++i)
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  many += ",\"0\":-1}";
  auto big = read_document(many, [](Reader& r) { return r.any(); });
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_EQ(big->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(big->begin().key(), "0");
  EXPECT_EQ(big->begin().value(), -1);
  EXPECT_EQ((*big)[std::to_string(kMembers - 1)], kMembers - 1);
}

TEST(JsonShape, DepthAndCountsInOnePass) {
  struct Case {
    std::string text;
    bool ok;
    ErrorKind kind = ErrorKind::Failed;
  };
  const std::vector<Case> cases{
      {"[[[]]]", true},
      {"[[[[]]]]", false, ErrorKind::Invalid},
      {R"({"a":{"b":[1]}})", true},
      {R"({"a":{"b":[{}]}})", false, ErrorKind::Invalid},
      {"[1,2,3,4]", true},
      {"[1,2,3,4,5]", false, ErrorKind::TooLarge},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", false, ErrorKind::TooLarge},
      {"[[1,2,3,4],[1,2,3,4],[1,2,3,4]]", true},
      // Brackets and commas inside strings, escaped quotes too, are text.
      {R"(["[[[[,,,,,", "\"[[[[", "\\"])", true},
      {R"(["a\\",[[[[]]]]])", false, ErrorKind::Invalid},
      // Not JSON, but of a shape within bounds: the parse that follows refuses it.
      {"]]]{", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = check_shape(c.text, 3, 4);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, c.kind);
    }
  }
}

TEST(JsonWriter, EscapesNumbersAndPrettyForm) {
  Writer w;
  w.begin_object();
  w.key("s");
  w.string(std::string("q\"\\/\b\f\n\r\t\x01\x1f\xc3\xa9", 13));
  w.key("n");
  w.begin_array();
  w.u64(18446744073709551615ull);
  w.i64(-9223372036854775807 - 1);
  w.end_array();
  w.end_object();
  EXPECT_EQ(
      w.str(),
      "{\"s\":\"q\\\"\\\\/"
      "\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\",\"n\":[18446744073709551615,-9223372036854775808]}");

  struct F {
    double v;
    const char* text;
  } floats[] = {
      {3.0, "3.0"},
      {0.25, "0.25"},
      {1e17, "1e17"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto& f : floats) EXPECT_EQ(format_f64(f.v), f.text) << f.text;

  Writer p(true);
  p.begin_object();
  p.key("a");
  p.string("");
  p.key("gate");
  p.begin_array();
  p.end_array();
  p.key("g");
  p.begin_array();
  p.begin_object();
  p.key("x");
  p.u64(1);
  p.end_object();
  p.end_array();
  p.end_object();
  EXPECT_EQ(p.str(),
            "{\n  \"a\": \"\",\n  \"gate\": [],\n  \"g\": [\n    {\n      \"x\": 1\n    }\n  ]\n}");
}
