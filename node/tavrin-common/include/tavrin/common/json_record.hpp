#pragma once
// Records and values with kinds described once, as tables, from which their JSON writers and
// strict readers both come.
//
// A record is the list of its fields in written order: each field's key, the member it fills and
// whether it may be missing (json::Need). The record's name is what refusals call it.
//
//   constexpr auto kPerson = json::record("struct Person",
//                                         json::field<&Person::role>("role"),
//                                         json::field<&Person::department>("department",
//                                         json::Need::Default));
//   TAVRIN_JSON_BY_TABLE(Person, kPerson)  // write_json and read_json of Person, from kPerson
//
// Writing puts every field, in table order, into one object. Reading takes that object with its
// keys in any order or the array of the values in field order (the rules of read_record),
// starting from the record's default value `T{}`, which a missing Default field keeps. A field's
// value is read and written as its type is (json_io.hpp, or the type's own read_json and
// write_json), unless the field names functions of its own.
//
// A value with kinds (an externally tagged union) is written as the bare name of a kind without
// content ("Begin") or as an object whose one key is the kind's name and holds the content
// ({"Give":{"to":"p","tokens":5}}). `read_tagged` is the one reader of both forms; what it says
// when it refuses a value is given by `TaggedTexts`. For a std::variant, a table of its kinds in
// the order of the alternatives (`KindsOf`) gives `read_kinds` and `write_kinds`.
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavrin/common/json_io.hpp"

namespace tavrin::json {

// ---------------------------------------------------------------------------------------------
// Records

// One field of a record of type T.
template <class T>
struct FieldOf {
  std::string_view name;
  Need need = Need::Required;
  Result<void> (*read)(Reader&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Record = C;
  using Value = V;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

template <auto M>
[[nodiscard]] Result<void> read_member(Reader& r, RecordOf<M>& v) {
  return read_json(r, v.*M);
}
template <auto M>
void write_member(Writer& w, const RecordOf<M>& v) {
  write_json(w, v.*M);
}
template <auto M, auto Read>
[[nodiscard]] Result<void> read_member_by(Reader& r, RecordOf<M>& v) {
  return Read(r, v.*M);
}
template <auto M, auto Write>
void write_member_by(Writer& w, const RecordOf<M>& v) {
  Write(w, v.*M);
}
}  // namespace detail

// The field `M` (a pointer to a member) under the key `name`.
template <auto M>
constexpr FieldOf<detail::RecordOf<M>> field(std::string_view name, Need need = Need::Required) {
  return {name, need, &detail::read_member<M>, &detail::write_member<M>};
}
// The same, read by `Read(Reader&, Member&)` and written by `Write(Writer&, const Member&)`.
template <auto M, auto Read, auto Write>
constexpr FieldOf<detail::RecordOf<M>> field(std::string_view name, Need need = Need::Required) {
  return {name, need, &detail::read_member_by<M, Read>, &detail::write_member_by<M, Write>};
}

template <class T, std::size_t N>
struct Record {
  static_assert(N <= 64, "a record has at most 64 fields");
  using Type = T;
  std::string_view name;  // "struct Person"
  std::array<FieldOf<T>, N> fields;

  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const auto& f : fields) {
      w.key(f.name);
      f.write(w, v);
    }
    w.end_object();
  }

  [[nodiscard]] Result<void> read(Reader& r, T& v) const {
    v = T{};
    return read_record(r, name, std::span<const FieldOf<T>>(fields),
                       [&](std::size_t i) { return fields[i].read(r, v); });
  }
};

// Defines `write_json` and `read_json` of T, as declared beside T, by the record table `table`.
#define TAVRIN_JSON_BY_TABLE(T, table)                                              \
  void write_json(::tavrin::json::Writer& w, const T& v) { (table).write(w, v); }   \
  [[nodiscard]] ::tavrin::Result<void> read_json(::tavrin::json::Reader& r, T& v) { \
    return (table).read(r, v);                                                      \
  }

template <class T, class... More>
constexpr Record<T, 1 + sizeof...(More)> record(std::string_view name, FieldOf<T> first,
                                                More... more) {
  return {name, {first, FieldOf<T>(more)...}};
}

// ---------------------------------------------------------------------------------------------
// Values with kinds

// What a kind carries, and so how it may be given.
enum class Content : std::uint8_t {
  None,      // the bare name, or the name with null
  Value,     // the name with a value; the bare name is refused
  Fields,    // the name with a record; the bare name is refused
  Optional,  // the bare name, or the name with a value
};

struct KindName {
  std::string_view name;
  Content content = Content::None;
};

// What `read_tagged` says when it refuses a value. In the texts `empty`, `more` and `not_tagged`
// a `{}` stands for `expected`; in `bare_value` and `bare_fields` for the name of the kind.
struct TaggedTexts {
  std::string_view expected;     // the value's name in type errors: "enum Change"
  bool names = true;             // whether a string names a kind; if not, only objects are read
  std::string_view not_tagged;   // neither a name nor an object; empty for the plain type error
  std::string_view empty;        // an object without a key
  std::string_view more;         // an object with a second key
  std::string_view bare_value;   // the bare name of a kind of Content::Value
  std::string_view bare_fields;  // the bare name of a kind of Content::Fields

  // An object without a key: "invalid value: an empty map, expected <expected>"; with two:
  // "invalid length: a map of more than one key, ..."; anything else: the type error; the bare
  // name of a kind with content: "invalid type: unit variant, expected a variant with content".
  static constexpr TaggedTexts described(std::string_view expected) {
    return {expected,
            true,
            {},
            "invalid value: an empty map, expected {}",
            "invalid length: a map of more than one key, expected {}",
            "invalid type: unit variant, expected a variant with content",
            "invalid type: unit variant, expected a variant with content"};
  }
  // "expected value" for anything but a name or an object with exactly one key; the bare name of
  // a kind with content: "invalid type: unit variant, expected newtype variant" (or "struct
  // variant", for a record).
  static constexpr TaggedTexts terse(std::string_view expected) {
    return {expected,
            true,
            "expected value",
            "expected value",
            "expected value",
            "invalid type: unit variant, expected newtype variant",
            "invalid type: unit variant, expected struct variant"};
  }
};

namespace detail {
// `text` with its `{}` replaced by `arg`, at the reader's last token (or the one it peeks at).
Error tagged_refusal(const Reader& r, std::string_view text, std::string_view arg,
                     bool at_peek = false);

template <class Kinds>
Error unknown_kind(const Reader& r, std::string_view name, const Kinds& kinds) {
  std::vector<std::string_view> names;
  for (const auto& k : kinds) names.push_back(k.name);
  return r.error_at_last(unknown_variant(name, names));
}
}  // namespace detail

// Reads a value with kinds: the bare name of a kind, or an object whose one key is the name of a
// kind and holds its content. `kinds` lists the kinds (anything with a `name` and a `content`);
// `read_content(i)` reads the content of kind i at the reader's position (it is not called for a
// kind of Content::None, whose content must be null, nor for one given by its bare name).
// Returns the index of the kind.
template <class Kinds, class F>
[[nodiscard]] Result<std::size_t> read_tagged(Reader& r, const TaggedTexts& texts,
                                              const Kinds& kinds, F&& read_content) {
  const std::size_t n = std::size(kinds);
  auto find = [&](std::string_view name) {
    std::size_t i = 0;
    while (i < n && kinds[i].name != name) ++i;
    return i;
  };
  if (texts.names && r.kind() == Tok::String) {
    const std::string_view name = r.peek_text();
    r.advance();
    const std::size_t i = find(name);
    if (i == n) return std::unexpected(detail::unknown_kind(r, name, kinds));
    if (kinds[i].content == Content::Value)
      return std::unexpected(detail::tagged_refusal(r, texts.bare_value, name));
    if (kinds[i].content == Content::Fields)
      return std::unexpected(detail::tagged_refusal(r, texts.bare_fields, name));
    return i;
  }
  if (r.kind() != Tok::BeginObject) {
    if (texts.not_tagged.empty()) return std::unexpected(r.invalid_type(texts.expected));
    return std::unexpected(detail::tagged_refusal(r, texts.not_tagged, texts.expected, true));
  }
  if (auto b = r.begin_object(texts.expected); !b) return std::unexpected(std::move(b.error()));
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(detail::tagged_refusal(r, texts.empty, texts.expected));
  const std::size_t i = find(**key);
  if (i == n) return std::unexpected(detail::unknown_kind(r, **key, kinds));
  if (kinds[i].content == Content::None) {
    if (auto v = r.null(); !v) return std::unexpected(std::move(v.error()));
  } else if (auto v = read_content(i); !v) {
    return std::unexpected(std::move(v.error()));
  }
  auto end = r.next_key();
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end) return std::unexpected(detail::tagged_refusal(r, texts.more, texts.expected));
  return i;
}

// The bare name of a kind without content, and a kind with its content (`content()` writes it).
inline void write_kind(Writer& w, std::string_view name) { w.string(name); }
template <class F>
void write_kind(Writer& w, std::string_view name, F&& content) {
  w.begin_object();
  w.key(name);
  content();
  w.end_object();
}

// ---- kinds of a std::variant

// One kind of the variant V: its name, what it carries, the alternative it stands for and how
// the content of that alternative is read and written.
template <class V>
struct Kind {
  std::string_view name;
  Content content = Content::None;
  std::size_t alternative = 0;
  Result<void> (*read)(Reader&, V&) = nullptr;  // makes the alternative, from its content
  void (*write)(Writer&, const V&) = nullptr;   // the content of the alternative held
};

namespace detail {
template <class A, class V>
struct AlternativeOf;
template <class A, class... T>
struct AlternativeOf<A, std::variant<T...>> {
  static constexpr std::size_t index = [] {
    constexpr bool same[] = {std::is_same_v<A, T>...};
    for (std::size_t i = 0; i < sizeof...(T); ++i)
      if (same[i]) return i;
    return sizeof...(T);
  }();
  static_assert(index < sizeof...(T), "not an alternative of the variant");
};
}  // namespace detail

// Makers of the kinds of V, one per way a kind carries its content.
template <class V>
struct KindsOf {
  // A kind without content.
  template <class A>
  static constexpr Kind<V> unit(std::string_view name) {
    return {name, Content::None, index<A>, &read_unit<A>, nullptr};
  }
  // A kind whose content is the alternative itself, read and written as its type is.
  template <class A>
  static constexpr Kind<V> value(std::string_view name) {
    return {name, Content::Value, index<A>, &read_whole<A>, &write_whole<A>};
  }
  // The same, read by `Read(Reader&, A&)` and written by `Write(Writer&, const A&)`.
  template <class A, auto Read, auto Write>
  static constexpr Kind<V> value(std::string_view name) {
    return {name, Content::Value, index<A>, &read_whole_by<A, Read>, &write_whole_by<A, Write>};
  }
  // A kind whose content is the member `M` of the alternative.
  template <auto M>
  static constexpr Kind<V> value(std::string_view name) {
    using A = detail::RecordOf<M>;
    return {name, Content::Value, index<A>, &read_part<M>, &write_part<M>};
  }
  // The same, read by `Read(Reader&, Member&)` and written by `Write(Writer&, const Member&)`.
  template <auto M, auto Read, auto Write>
  static constexpr Kind<V> value(std::string_view name) {
    using A = detail::RecordOf<M>;
    return {name, Content::Value, index<A>, &read_part_by<M, Read>, &write_part_by<M, Write>};
  }
  // A kind whose content is the alternative A as the record `R` (of A or of a base of A).
  template <const auto& R, class A = typename std::remove_cvref_t<decltype(R)>::Type>
  static constexpr Kind<V> fields(std::string_view name) {
    return {name, Content::Fields, index<A>, &read_record_of<R, A>, &write_record_of<R, A>};
  }

 private:
  template <class A>
  static constexpr std::size_t index = detail::AlternativeOf<A, V>::index;

  template <class A>
  [[nodiscard]] static Result<void> read_unit(Reader&, V& v) {
    v.template emplace<A>();
    return {};
  }
  template <class A>
  [[nodiscard]] static Result<void> read_whole(Reader& r, V& v) {
    A a{};
    if (auto ok = read_json(r, a); !ok) return ok;
    v = std::move(a);
    return {};
  }
  template <class A>
  static void write_whole(Writer& w, const V& v) {
    write_json(w, std::get<A>(v));
  }
  template <class A, auto Read>
  [[nodiscard]] static Result<void> read_whole_by(Reader& r, V& v) {
    A a{};
    if (auto ok = Read(r, a); !ok) return ok;
    v = std::move(a);
    return {};
  }
  template <class A, auto Write>
  static void write_whole_by(Writer& w, const V& v) {
    Write(w, std::get<A>(v));
  }
  template <auto M>
  [[nodiscard]] static Result<void> read_part(Reader& r, V& v) {
    detail::RecordOf<M> a{};
    if (auto ok = read_json(r, a.*M); !ok) return ok;
    v = std::move(a);
    return {};
  }
  template <auto M>
  static void write_part(Writer& w, const V& v) {
    write_json(w, std::get<detail::RecordOf<M>>(v).*M);
  }
  template <auto M, auto Read>
  [[nodiscard]] static Result<void> read_part_by(Reader& r, V& v) {
    detail::RecordOf<M> a{};
    if (auto ok = Read(r, a.*M); !ok) return ok;
    v = std::move(a);
    return {};
  }
  template <auto M, auto Write>
  static void write_part_by(Writer& w, const V& v) {
    Write(w, std::get<detail::RecordOf<M>>(v).*M);
  }
  template <const auto& R, class A>
  [[nodiscard]] static Result<void> read_record_of(Reader& r, V& v) {
    A a{};
    if (auto ok = R.read(r, a); !ok) return ok;
    v = std::move(a);
    return {};
  }
  template <const auto& R, class A>
  static void write_record_of(Writer& w, const V& v) {
    R.write(w, std::get<A>(v));
  }
};

// Whether `kinds` lists every alternative of V once, in the variant's order (so that the kind
// of a value is `kinds[value.index()]`).
template <class V, std::size_t N>
constexpr bool in_variant_order(const std::array<Kind<V>, N>& kinds) {
  if (N != std::variant_size_v<V>) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (kinds[i].alternative != i) return false;
  return true;
}

template <class V, std::size_t N>
[[nodiscard]] Result<void> read_kinds(Reader& r, const TaggedTexts& texts,
                                      const std::array<Kind<V>, N>& kinds, V& out) {
  auto i = read_tagged(r, texts, kinds, [&](std::size_t k) { return kinds[k].read(r, out); });
  if (!i) return std::unexpected(std::move(i.error()));
  // A kind without content makes its alternative here: read_tagged has read its null, if any.
  if (kinds[*i].content == Content::None) return kinds[*i].read(r, out);
  return {};
}

template <class V, std::size_t N>
void write_kinds(Writer& w, const std::array<Kind<V>, N>& kinds, const V& v) {
  const Kind<V>& k = kinds[v.index()];
  if (k.content == Content::None) return write_kind(w, k.name);
  write_kind(w, k.name, [&] { k.write(w, v); });
}

}  // namespace tavrin::json
