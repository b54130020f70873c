#include <gtest/gtest.h>

#include <string>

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
  struct Case { const char* in; const char* error; } cases[] = {
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {"{\"a\":\"x\",\n\"a\":\"y\"}", "duplicate field `a` at line 2 column 3"},
      {R"(["x",1])", "invalid length 2, expected struct Rec with 3 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"(["x",1,null,4])", "trailing characters at line 1 column 13"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 8"},
      {R"({"a":"x","b":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"a":"x","b":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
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
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  auto read_any = [](std::string_view t) { return read_document(t, [](Reader& r) { return r.any(); }); };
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
  EXPECT_EQ(w.str(), "{\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\",\"n\":[18446744073709551615,-9223372036854775808]}");

  struct F { double v; const char* text; } floats[] = {
      {3.0, "3.0"}, {0.25, "0.25"}, {1e17, "1e17"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {0.1, "0.1"}, {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {-2.5, "-2.5"}, {0.0, "0.0"},
      {123456.789, "123456.789"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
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
  EXPECT_EQ(p.str(), "{\n  \"a\": \"\",\n  \"gate\": [],\n  \"g\": [\n    {\n      \"x\": 1\n    }\n  ]\n}");
}
