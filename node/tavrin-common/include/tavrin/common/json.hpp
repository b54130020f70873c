#pragma once
// The strict JSON layer of the records that the cluster stores and sends.
//
// Reading: `json::Reader` turns a text into a flat list of tokens with nlohmann-json's SAX parser
// (which does not recurse, so no input can exhaust the stack), then hands them out one by one to
// record readers that refuse duplicate keys, missing fields, wrong types and trailing text with
// the texts "missing field `x` at line L column C" and the like. Containers that a reader reads
// nest at most 127 deep (the 128th level is refused); skipped values may nest to any depth.
//
// The tokens of a text of n bytes take at most about 9n bytes: a token is 8 bytes (a number or
// text adds 8 more, and takes two bytes of input or more), decoded texts share one buffer no
// longer than the input, and nothing is kept of what lies inside a container at the 128th level,
// which no reader can enter (a skip passes over it whole). Texts of 4 GiB or more are refused.
//
// Every refusal of a reader has the kind ErrorKind::Invalid.
//
// Writing: `json::Writer` appends compact (or two-space indented) JSON with fixed escapes,
// exact 64-bit integers, and floats in their shortest round-trip form with a decimal point
// or exponent ("3.0", "0.25", "1e17").
//
// Records and values with kinds are described as tables in json_record.hpp.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::json {

inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // non-finite values are written as null
  void boolean(bool v);
  void null();
  void bytes(std::span<const std::uint8_t> b);  // an array of numbers 0..255
  void string_list(std::span<const std::string> items);
  // A generic value, objects in the order that the value holds its keys.
  void value(const nlohmann::ordered_json& v);
  // A value already written as compact JSON by another writer.
  void raw_value(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Empties the writer for another value, keeping the memory it has.
  void clear() {
    out_.clear();
    stack_.clear();
    after_key_ = false;
  }

 private:
  void before_value();
  void newline_indent();
  struct Level {
    bool object;
    std::size_t count;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool pretty_;
  bool after_key_ = false;
};

// A JSON string literal with the writer's escapes; `append_quoted` adds it to `out`.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);
// The shortest text that reads back to the same double, always with a point or an exponent.
std::string format_f64(double v);

// ---------------------------------------------------------------------------------------------
// Reader

enum class Tok : std::uint8_t {
  Null,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Error,
  End
};

// One token: its kind and the offset just after it in the input. Numbers, strings, keys and error
// messages carry a value, kept apart (see Reader::Value) so that brackets and literals stay small.
struct Token {
  std::uint32_t end = 0;
  Tok kind = Tok::End;
  bool b = false;
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  const Token& peek() const { return tokens_[pos_]; }
  // The text of the peeked string, key or error token.
  std::string_view peek_text() const { return text_of(values_[vpos_]); }
  Tok kind() const { return tokens_[pos_].kind; }
  void advance() {
    const Tok k = tokens_[pos_].kind;
    if (k == Tok::End || k == Tok::Error) return;
    last_end_ = tokens_[pos_].end;
    ++pos_;
    if (carries_value(k)) ++vpos_;
  }

  // An error at the position of the token under examination (peeked) or just read.
  Error error_at_peek(std::string_view message) const;
  Error error_at_last(std::string_view message) const;
  // "invalid type: <what the token is>, expected <expected>" at the peeked token; a syntax error
  // token yields its own text instead.
  Error invalid_type(std::string_view expected) const;
  std::string describe_peek() const;

  // Scalars, with the reader's type and range errors.
  [[nodiscard]] Result<std::string> string();
  [[nodiscard]] Result<bool> boolean();
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view expected = "u64");
  [[nodiscard]] Result<std::int64_t> i64(std::string_view expected = "i64");
  [[nodiscard]] Result<std::uint32_t> u32() { return bounded_unsigned<std::uint32_t>("u32"); }
  [[nodiscard]] Result<std::uint16_t> u16() { return bounded_unsigned<std::uint16_t>("u16"); }
  [[nodiscard]] Result<std::uint8_t> u8() { return bounded_unsigned<std::uint8_t>("u8"); }
  [[nodiscard]] Result<double> f64();
  [[nodiscard]] Result<void> null();  // a unit: only null
  bool at_null() const { return kind() == Tok::Null; }

  // Containers that count against the nesting limit.
  [[nodiscard]] Result<void> begin_array(std::string_view expected);
  [[nodiscard]] Result<bool> next_element();  // false once the closing bracket was read
  [[nodiscard]] Result<void>
  end_array();  // the closing bracket must come now ("trailing characters")
  [[nodiscard]] Result<void> begin_object(std::string_view expected);
  [[nodiscard]] Result<std::optional<std::string>>
  next_key();  // nullopt once the closing brace was read

  // Skips one whole value of any depth, without counting it against the limit.
  [[nodiscard]] Result<void> skip_value();
  // A generic value (objects keep their keys in order; a repeated key keeps the later value).
  [[nodiscard]] Result<nlohmann::ordered_json> any();
  // Only the end of input may follow.
  [[nodiscard]] Result<void> finish();

  // Keys of maps with integer keys: decimal digits only, no leading zero.
  [[nodiscard]] Result<std::uint64_t> key_u64(const std::string& key,
                                              std::string_view expected = "u64") const;
  [[nodiscard]] Result<std::int64_t> key_i64(const std::string& key) const;
  [[nodiscard]] Result<std::uint32_t> key_u32(const std::string& key) const;

  int depth() const { return depth_; }

 private:
  template <class T>
  [[nodiscard]] Result<T> bounded_unsigned(std::string_view expected) {
    auto v = u64(expected);
    if (!v) return std::unexpected(v.error());
    if (*v > static_cast<std::uint64_t>(static_cast<T>(-1)))
      return std::unexpected(error_at_last("invalid value: integer `" + std::to_string(*v) +
                                           "`, expected " + std::string(expected)));
    return static_cast<T>(*v);
  }
  [[nodiscard]] Result<void> enter();
  Error position_error(std::string_view message, std::size_t offset) const;

  // The value of a number, or where a string, key or error message lies in texts_.
  union Value {
    std::int64_t i;
    std::uint64_t u;
    double d;
    struct {
      std::uint32_t at, size;
    } text;
  };
  static constexpr bool carries_value(Tok k) {
    return k == Tok::Int || k == Tok::UInt || k == Tok::Float || k == Tok::String ||
           k == Tok::Key || k == Tok::Error;
  }
  // A list that grows in fixed blocks: no copy of what it holds, and at most one block unused.
  template <class T>
  class Blocks {
   public:
    static constexpr std::size_t kBlock = 4096;
    // Room for about n values in the first block (at most a block).
    void expect(std::size_t n) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::min(n, kBlock));
    }
    void push_back(const T& v) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(blocks_.size() == 1 ? 64 : kBlock);
      }
      blocks_.back().push_back(v);
    }
    const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    T& back() { return blocks_.back().back(); }
    bool empty() const { return blocks_.empty(); }

   private:
    std::vector<std::vector<T>> blocks_;
  };
  friend struct Tokenizer;

  std::string_view text_of(const Value& v) const {
    return std::string_view(texts_).substr(v.text.at, v.text.size);
  }
  const Value& value() const { return values_[vpos_]; }

  std::string_view text_;
  Blocks<Token> tokens_;
  Blocks<Value> values_;
  std::string texts_;
  std::size_t pos_ = 0;
  std::size_t vpos_ = 0;
  std::size_t last_end_ = 0;
  int depth_ = 0;
};

// The shape of a text checked in one pass over its bytes, before any parser builds a value from
// it: its containers nest at most `depth_most` deep (ErrorKind::Invalid) and each holds at most
// `items_most` values (ErrorKind::TooLarge). The pass follows only strings and brackets, so a
// text it lets through may still not be JSON; the parse that follows decides that.
[[nodiscard]] Result<void> check_shape(std::string_view text, int depth_most,
                                       std::size_t items_most);

// Reads one whole document with `read` and refuses anything but white space after it.
template <class F>
[[nodiscard]] auto read_document(std::string_view text, F&& read)
    -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// ---------------------------------------------------------------------------------------------
// Records: an object by key or an array of the values in field order.

enum class Need : std::uint8_t {
  Required,  // missing: "missing field" (object) or "invalid length" (array)
  Default,   // missing: keeps the value it had (the caller's default)
  Optional,  // missing from an object: keeps its default (none); missing from an array: invalid
             // length
};

struct Field {
  std::string_view name;
  Need need = Need::Required;
};

// "struct Person with 4 elements"; "1 element" for one.
std::string length_text(std::string_view name, std::size_t fields);

namespace detail {
Error missing_field(const Reader& r, std::string_view name);
Error duplicate_field(const Reader& r, std::string_view name);
Error invalid_length(const Reader& r, std::size_t got, std::string_view expected);
}  // namespace detail

// Reads a record whose fields are `fields` (anything with a `name` and a `need`, at most 64 of
// them); `read_field(index)` reads the value of one field at the reader's position. `name` is what
// the record calls itself in type errors ("struct Person").
template <class FieldT, class F>
[[nodiscard]] Result<void> read_record(Reader& r, std::string_view name,
                                       std::span<const FieldT> fields, F&& read_field) {
  const std::size_t n = fields.size();
  const FieldT* f = fields.data();
  if (r.kind() == Tok::BeginArray) {
    if (auto b = r.begin_array(name); !b) return b;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        for (std::size_t j = i; j < n; ++j)
          if (f[j].need != Need::Default)
            return std::unexpected(detail::invalid_length(r, j, length_text(name, n)));
        return {};
      }
      if (auto v = read_field(i); !v) return v;
    }
    return r.end_array();
  }
  if (r.kind() != Tok::BeginObject) return std::unexpected(r.invalid_type(name));
  if (auto b = r.begin_object(name); !b) return b;
  std::uint64_t seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && f[i].name != **key) ++i;
    if (i == n) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen & (1ull << i)) return std::unexpected(detail::duplicate_field(r, f[i].name));
    seen |= 1ull << i;
    if (auto v = read_field(i); !v) return v;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!(seen & (1ull << i)) && f[i].need == Need::Required)
      return std::unexpected(detail::missing_field(r, f[i].name));
  return {};
}

template <class F>
[[nodiscard]] Result<void> read_record(Reader& r, std::string_view name,
                                       std::initializer_list<Field> fields, F&& read_field) {
  return read_record(r, name, std::span<const Field>(fields.begin(), fields.size()),
                     std::forward<F>(read_field));
}

// A JSON array whose elements `read_element()` reads one after another.
template <class F>
[[nodiscard]] Result<void> read_seq(Reader& r, F&& read_element) {
  if (auto b = r.begin_array("a sequence"); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto v = read_element(); !v) return v;
  }
}

// A JSON object whose entries `read_entry(key)` reads (the value is at the reader's position).
template <class F>
[[nodiscard]] Result<void> read_map(Reader& r, F&& read_entry) {
  if (auto b = r.begin_object("a map"); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    if (auto v = read_entry(std::move(**key)); !v) return v;
  }
}

[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(Reader& r);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(Reader& r);

// "unknown variant `x`, expected one of `A`, `B`" (or "expected `A` or `B`" for two).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

}  // namespace tavrin::json
