// Records and values with kinds described as tables: what their writers put and what their
// readers take and refuse.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "tavrin/common/json_record.hpp"
#include "tavrin/common/json_testing.hpp"

using namespace tavrin;
using namespace tavrin::json;

namespace {

struct Inner {
  std::uint32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto kInner = record("struct Inner", field<&Inner::n>("n"));
void write_json(Writer& w, const Inner& v) { kInner.write(w, v); }
Result<void> read_json(Reader& r, Inner& v) { return kInner.read(r, v); }

// A field read and written by functions of its own: a count kept as decimal text.
Result<void> read_count_text(Reader& r, std::string& v) {
  auto n = r.u64();
  if (!n) return std::unexpected(n.error());
  v = std::to_string(*n);
  return {};
}
void write_count_text(Writer& w, const std::string& v) { w.raw_value(v); }

struct Rec {
  std::string name;
  std::uint64_t size = 7;  // kept when missing
  std::optional<Inner> inner;
  std::shared_ptr<const Inner> shared;
  std::string count = "0";
  double ratio = 0.5;
  friend bool operator==(const Rec& a, const Rec& b) {
    auto same = [](auto& x, auto& y) { return x && y ? *x == *y : !x && !y; };
    return a.name == b.name && a.size == b.size && a.inner == b.inner && same(a.shared, b.shared) &&
           a.count == b.count && a.ratio == b.ratio;
  }
};
Rec named(std::string name) {
  Rec r;
  r.name = std::move(name);
  return r;
}

constexpr auto kRec = record(
    "struct Rec", field<&Rec::name>("name"), field<&Rec::size>("size", Need::Default),
    field<&Rec::inner>("inner", Need::Optional), field<&Rec::shared>("shared", Need::Default),
    field<&Rec::count, read_count_text, write_count_text>("count", Need::Default),
    field<&Rec::ratio>("ratio", Need::Default));
void write_json(Writer& w, const Rec& v) { kRec.write(w, v); }
Result<void> read_json(Reader& r, Rec& v) { return kRec.read(r, v); }

}  // namespace

TEST(JsonRecordTable, WritesEveryFieldInOrderAndReadsBack) {
  Rec full{"a\"b", 3, Inner{4}, std::make_shared<const Inner>(Inner{5}), "12", 1.0};
  const std::string text = to_json(full);
  EXPECT_EQ(text,
            R"({"name":"a\"b","size":3,"inner":{"n":4},"shared":{"n":5},"count":12,"ratio":1.0})");
  auto back = from_json<Rec>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);

  EXPECT_EQ(to_json(Rec{}),
            R"({"name":"","size":7,"inner":null,"shared":null,"count":0,"ratio":0.5})");

  // Missing Default and Optional fields keep the defaults; the array form; unknown keys skipped.
  auto sparse = from_json<Rec>(R"({"later":[1,{"x":null}],"name":"n"})");
  ASSERT_TRUE(sparse) << sparse.error().message;
  EXPECT_EQ(*sparse, named("n"));
  auto array = from_json<Rec>(R"(["n",1,null])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->size, 1u);

  // A reader starts from the default value, not from what its target held.
  Rec reused = full;
  Reader r(R"({"name":"x"})");
  ASSERT_TRUE(read_json(r, reused));
  EXPECT_EQ(reused, named("x"));
}

TEST(JsonRecordTable, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"size":1})", "missing field `name`"},
      {R"(["n"])", "invalid length 2, expected struct Rec with 6 elements"},  // the Default size
                                                                              // may be left out
      {R"({"name":"n","inner":{"n":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","inner":{}})", "missing field `n`"},
      {R"({"name":"n","count":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"(7)", "invalid type: integer `7`, expected struct Rec"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Rec>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.text;
    EXPECT_EQ(bare(r.error().message), c.error) << c.text;
  }
}

namespace {

// A value with kinds held in a std::variant.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Name {
  std::string text;
  friend bool operator==(const Name&, const Name&) = default;
};
struct Move {
  std::int64_t by = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
using Order = std::variant<Stop, Name, Move, Inner>;

constexpr auto kMove =
    record("struct variant Order::Move", field<&Move::by>("by"), field<&Move::speed>("speed"));
using K = KindsOf<Order>;
constexpr std::array kOrders{K::unit<Stop>("Stop"), K::value<&Name::text>("Name"),
                             K::fields<kMove>("Move"), K::value<Inner>("Inner")};
static_assert(in_variant_order(kOrders));

Result<Order> read_order(std::string_view text, const TaggedTexts& texts) {
  return read_document(text, [&](Reader& r) -> Result<Order> {
    Order o;
    if (auto ok = read_kinds(r, texts, kOrders, o); !ok) return std::unexpected(ok.error());
    return o;
  });
}

}  // namespace

TEST(JsonTagged, KindsOfAVariantWriteAndReadBack) {
  struct Case {
    Order order;
    const char* text;
  } cases[] = {
      {Stop{}, R"("Stop")"},
      {Name{"x"}, R"({"Name":"x"})"},
      {Move{-2, 3}, R"({"Move":{"by":-2,"speed":3}})"},
      {Inner{9}, R"({"Inner":{"n":9}})"},
  };
  for (const auto& c : cases) {
    Writer w;
    write_kinds(w, kOrders, c.order);
    EXPECT_EQ(w.str(), c.text);
    auto back = read_order(c.text, TaggedTexts::terse("enum Order"));
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.order);
  }
  EXPECT_EQ(*read_order(R"({"Stop":null})", TaggedTexts::terse("enum Order")), Order(Stop{}));
  EXPECT_EQ(*read_order(R"({"Move":[1,2]})", TaggedTexts::terse("enum Order")), Order(Move{1, 2}));
}

TEST(JsonTagged, RefusalTextsFollowTheirTable) {
  const auto terse = TaggedTexts::terse("enum Order");
  const auto described = TaggedTexts::described("enum Order");
  constexpr TaggedTexts objects_only = [] {
    auto t = TaggedTexts::described("enum Order");
    t.names = false;
    t.bare_value = "invalid type: unit variant `{}`, expected a variant with content";
    return t;
  }();
  const std::string all = "one of `Stop`, `Name`, `Move`, `Inner`";
  struct Case {
    const TaggedTexts* texts;
    std::string text;
    std::string error;
  } cases[] = {
      {&terse, R"("Name")", "invalid type: unit variant, expected newtype variant"},
      {&terse, R"("Move")", "invalid type: unit variant, expected struct variant"},
      {&terse, R"(5)", "expected value"},
      {&terse, R"({})", "expected value"},
      {&terse, R"({"Stop":null,"Name":"x"})", "expected value"},
      {&terse, R"({"Stop":0})", "invalid type: integer `0`, expected unit"},
      {&terse, R"({"Go":1})", "unknown variant `Go`, expected " + all},
      {&terse, R"("Go")", "unknown variant `Go`, expected " + all},
      {&terse, R"({"Move":{"by":1}})", "missing field `speed`"},
      {&described, R"("Name")", "invalid type: unit variant, expected a variant with content"},
      {&described, R"(5)", "invalid type: integer `5`, expected enum Order"},
      {&described, R"({})", "invalid value: an empty map, expected enum Order"},
      {&described, R"({"Stop":null,"Name":"x"})",
       "invalid length: a map of more than one key, expected enum Order"},
      {&objects_only, R"("Stop")", "invalid type: string \"Stop\", expected enum Order"},
      {&objects_only, R"("Name")", "invalid type: string \"Name\", expected enum Order"},
  };
  for (const auto& c : cases) {
    auto r = read_order(c.text, *c.texts);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(bare(r.error().message), c.error) << c.text;
  }
  // The name of the kind stands where the text asks for it.
  auto t = objects_only;
  t.names = true;
  auto r = read_order(R"("Name")", t);
  ASSERT_FALSE(r);
  EXPECT_EQ(bare(r.error().message),
            "invalid type: unit variant `Name`, expected a variant with content");
}
