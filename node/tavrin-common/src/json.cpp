// The strict JSON layer: the writer, the tokenizer behind the reader, and the refusal texts.
#include "tavrin/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/common/json_record.hpp"

namespace tavrin::json {

// ---------------------------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // The bytes are taken as unsigned, since a signed char would turn UTF-8 bytes from 0x80 up into
  // negative numbers that pass the test for control characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

// Writes the shortest digits that read back as the same double, laid out as plain decimals from
// 1e-5 up to below 1e16 and with an exponent outside that range. A finite result holds a point or
// an exponent, so it reads back as a float and not as an integer; NaN and the infinities, which
// JSON cannot express, become null.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  // The sign bit is tested rather than v < 0, so that negative zero keeps its sign and comes out
  // as -0.0.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[64];
  // Without a precision argument to_chars picks the shortest exact form; 1234.5 becomes
  // 1.2345e+03, from which the digits 12345 and the exponent 3 are taken apart below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  // value = 0.digits * 10^kk
  const int len = static_cast<int>(digits.size());
  // kk is where the decimal point falls counted from the first digit, and k is how many zeros a
  // whole number lacks at its end. For 1234.5, len is 5, kk is 4 and k is -1.
  const int kk = exp10 + 1;
  const int k = kk - len;
  // Whole numbers of up to 16 digits: 1500 has the digits 15, kk 4 and k 2, which gives 1500.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12345 with kk 4 splits into 1234 and 5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.0015 has the digits 15 and kk -2. The
    // smallest power of ten written this way is 1e-5, where kk is -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent carries neither a plus nor padding, and a single digit gets no point: 1e16
    // stays 1e16, and 0.00000015 becomes 1.5e-7.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Indents by two spaces for each container still open, so a closing bracket lines up with its
// opener only if the container is popped before this is called.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Puts the separator due before a key or a value. A value right after its key needs none, because
// the key has already been through here; a value at the top level has no container to be counted
// in.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  // The count is tested before it is raised, so the first member gets no comma. In an object it
  // counts keys, as their values return earlier.
  if (top.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value, which must count the new container in its parent and indent it
  // at the parent's level.
  stack_.push_back({true, 0});
}

void Writer::end_object() {
  // Needs a matching begin_object, since the top of the stack is read without a test. An empty
  // object stays {} in pretty mode too, as the line break is made only if something was written
  // inside.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && any) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void Writer::end_array() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && any) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Tells the next before_value that this key has already placed the comma and the indent; exactly
  // one value must follow.
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}
void Writer::u64(std::uint64_t v) {
  before_value();
  // 24 bytes are enough: the largest value, 18446744073709551615, has 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::null() {
  before_value();
  out_ += "null";
}
// The text goes in unchanged, so the caller must pass exactly one complete JSON value; pretty mode
// does not indent its inside again.
void Writer::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}
// Bytes are written as an array of numbers: 1 and 255 give [1,255] in compact form.
void Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  for (auto x : b) u64(x);
  end_array();
}
void Writer::string_list(std::span<const std::string> items) {
  begin_array();
  for (auto& s : items) string(s);
  end_array();
}

// Walks the tree by calling itself, so the call depth follows the nesting of the value. Object
// members come out in the order in which the ordered object holds them.
void Writer::value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null: null(); break;
    case T::boolean: boolean(v.get<bool>()); break;
    case T::number_integer: i64(v.get<std::int64_t>()); break;
    case T::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case T::number_float: f64(v.get<double>()); break;
    case T::string: string(v.get_ref<const std::string&>()); break;
    case T::array:
      begin_array();
      for (auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    // Binary and discarded values have no JSON form and are written as null.
    default: null(); break;
  }
}

// ---------------------------------------------------------------------------------------------
// Tokenizer: nlohmann's SAX parser over an iterator that counts the bytes handed out.

namespace {

// The parser's callbacks do not say where a token ends, so the iterator notes how far the parser
// has read. Its copies share one counter through the high pointer, and the tokenizer reads that
// counter at each event.
struct CountingIt {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char* base = nullptr;
  std::size_t* high = nullptr;  // furthest offset handed out
  reference operator*() const { return *p; }
  CountingIt& operator++() {
    ++p;
    // The mark only moves forward, so a copy that lags behind cannot pull it back. The end
    // iterator has no counter.
    if (high && static_cast<std::size_t>(p - base) > *high)
      *high = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIt operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIt& o) const { return p == o.p; }
};

}  // namespace

// Fills a reader's lists from nlohmann's SAX events. What lies inside a container at the deepest
// level a reader may meet (one past the limit, which a reader can only refuse or skip whole) is
// parsed but not kept, so a text of brackets costs no more than the limit's worth of tokens.
struct Tokenizer {
  Reader* r;
  // The number of bytes the lexer has taken, which at a string, literal or bracket event is also
  // the offset just past that token. It is null until the constructor has accepted the length of
  // the text.
  const std::size_t* high;
  std::string_view text;
  int level = 0;  // containers open at the parser's position

  static constexpr int kKeptLevel = kMaxDepth + 1;
  // True for what lies inside a container at the deepest kept level. If kMaxDepth were 2, the
  // third nested bracket would be kept, while its contents, a fourth bracket included, would be
  // dropped.
  bool dropped() const { return level >= kKeptLevel; }

  std::size_t end_of_number() const {
    // The lexer reads one byte past a number to see where it ends.
    std::size_t h = *high;
    // In the text "12," the lexer has taken three bytes and the last is a comma, so the number
    // ends at 2. When "12" is the whole text there is no extra byte, and the mark itself is the
    // end.
    if (h > 0 && h <= text.size()) {
      char c = text[h - 1];
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return h - 1;
    }
    return h;
  }
  // The cast to 32 bits loses nothing, because the constructor refuses texts whose offsets would
  // not fit.
  void push(Tok k, std::size_t end, bool b = false) {
    r->tokens_.push_back(Token{static_cast<std::uint32_t>(end), k, b});
  }
  // values_ has entries only for tokens that carry a number or a text, in the order of those
  // tokens, so the two pushes must stay together.
  void push_value(Tok k, std::size_t end, Reader::Value v) {
    push(k, end);
    r->values_.push_back(v);
  }
  void push_text(Tok k, std::size_t end, std::string_view value) {
    // Decoded strings are never longer than their source, so one reservation holds every text
    // (an error message may add a little).
    if (r->texts_.capacity() == 0) r->texts_.reserve(text.size() + 128);
    Reader::Value v;
    // The text is noted by offset and length instead of by pointer, so it stays right if texts_
    // has to move while growing.
    v.text = {static_cast<std::uint32_t>(r->texts_.size()),
              static_cast<std::uint32_t>(value.size())};
    r->texts_.append(value);
    push_value(k, end, v);
  }
  bool null() {
    if (!dropped()) push(Tok::Null, *high);
    return true;
  }
  bool boolean(bool v) {
    if (!dropped()) push(Tok::Bool, *high, v);
    return true;
  }
  // nlohmann sends integers with a minus sign here and those without to number_unsigned; an
  // integer that fits neither 64-bit type arrives at number_float.
  bool number_integer(std::int64_t v) {
    if (!dropped()) push_value(Tok::Int, end_of_number(), Reader::Value{.i = v});
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    if (dropped()) return true;
    Reader::Value x;
    x.u = v;
    push_value(Tok::UInt, end_of_number(), x);
    return true;
  }
  bool number_float(double v, const std::string&) {
    if (dropped()) return true;
    Reader::Value x;
    x.d = v;
    push_value(Tok::Float, end_of_number(), x);
    return true;
  }
  bool string(std::string& s) {
    if (!dropped()) push_text(Tok::String, *high, s);
    return true;
  }
  // The SAX interface asks for this handler, though JSON text does not lead to it. Returning false
  // stops the parse.
  bool binary(nlohmann::json::binary_t&) {
    return push_text(Tok::Error, *high, "binary values are not JSON"), false;
  }
  bool key(std::string& s) {
    if (!dropped()) push_text(Tok::Key, *high, s);
    return true;
  }
  bool open(Tok k) {
    // The level is raised before the test here and lowered after it in close, so both see the same
    // number for one container and its two brackets are kept or dropped together.
    if (++level <= kKeptLevel) push(k, *high);
    return true;
  }
  bool close(Tok k) {
    if (level-- <= kKeptLevel) push(k, *high);
    return true;
  }
  bool start_object(std::size_t) { return open(Tok::BeginObject); }
  bool end_object() { return close(Tok::EndObject); }
  bool start_array(std::size_t) { return open(Tok::BeginArray); }
  bool end_array() { return close(Tok::EndArray); }
  bool parse_error(std::size_t position, const std::string& last,
                   const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Input that ends too early is reported at the end of the text with one fixed message,
    // whatever the parser was expecting there.
    if (position > text.size() || (!last.empty() && last.back() == '\0') || last.empty()) {
      push_text(Tok::Error, text.size(), "EOF while parsing a value");
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
      // parsing value - invalid literal; last read: 'x'" -> the words after "syntax error while
      // parsing ".
      auto pos = what.find(": ", what.find("column"));
      // If the expected layout is not found, the whole message is kept. The example above ends up
      // as "syntax error in value - invalid literal; last read: 'x'".
      std::string detail = pos == std::string::npos ? what : what.substr(pos + 2);
      const std::string_view lead = "syntax error while parsing ";
      if (detail.rfind(lead, 0) == 0) detail = "syntax error in " + detail.substr(lead.size());
      push_text(Tok::Error, position, detail);
    }
    return false;
  }
};

// Turns the whole text into tokens at once. A syntax error does not fail the constructor: it
// becomes an Error token behind the tokens that came before it, and the caller meets it on
// reaching that place. The last token is End in every case.
Reader::Reader(std::string_view text) : text_(text) {
  Tokenizer tokens{this, nullptr, text};
  // Token ends and text positions are stored in 32 bits, so longer texts are refused before any
  // parsing.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    tokens.push_text(Tok::Error, 0, "the text is 4 GiB or longer");
    tokens.push(Tok::End, 0);
    return;
  }
  // A small text's tokens fit in one allocation: a token takes a byte or more of input, most take
  // two (a value and its separator), and one in two or more carries a value.
  tokens_.expect(text.size() / 2 + 4);
  values_.expect(text.size() / 4 + 4);
  std::size_t high = 0;
  tokens.high = &high;
  CountingIt first{text.data(), text.data(), &high};
  CountingIt last{text.data() + text.size(), text.data(), nullptr};
  // The first false lets the parser stop after one complete value, so what follows is checked
  // below; the second makes it refuse comments.
  bool ok = nlohmann::json::sax_parse(first, last, &tokens, nlohmann::json::input_format_t::json,
                                      false, false);
  if (ok) {
    // Only white space may follow the value.
    std::size_t at = tokens_.empty() ? 0 : tokens_.back().end;
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
      ++at;
    // For "1 x" the value ends at 1, the scan stops at 2, and the error offset 3 gives column 3,
    // which is the x.
    if (at < text.size()) tokens.push_text(Tok::Error, at + 1, "trailing characters");
  } else if (tokens_.empty() || tokens_.back().kind != Tok::Error) {
    // Makes sure a failed parse leaves an Error token even if no handler pushed one, so the
    // cut-off token list cannot pass for a whole value.
    tokens.push_text(Tok::Error, text.size(), "EOF while parsing a value");
  }
  tokens.push(Tok::End, text.size());
}

Error Reader::position_error(std::string_view message, std::size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text_[i] == '\n') ++line, line_start = i + 1;
  std::size_t column = offset - line_start;
  return Error(ErrorKind::Invalid, std::string(message) + " at line " + std::to_string(line) +
                                       " column " + std::to_string(column));
}

// A syntax error or the end of the text takes precedence over the caller's message, so broken JSON
// is reported as such and not as a wrong type.
Error Reader::error_at_peek(std::string_view message) const {
  const auto& t = peek();
  if (t.kind == Tok::Error) return position_error(peek_text(), t.end);
  if (t.kind == Tok::End) return position_error("EOF while parsing a value", text_.size());
  return position_error(message, t.end);
}

// For complaints about something already taken, such as a key that next_key has returned; the
// token at peek is then the one after it.
Error Reader::error_at_last(std::string_view message) const {
  return position_error(message, last_end_);
}

std::string Reader::describe_peek() const {
  const auto& t = peek();
  switch (t.kind) {
    case Tok::Null: return "null";
    case Tok::Bool: return t.b ? "boolean `true`" : "boolean `false`";
    case Tok::Int: return "integer `" + std::to_string(value().i) + "`";
    case Tok::UInt: return "integer `" + std::to_string(value().u) + "`";
    case Tok::Float: return "floating point `" + format_f64(value().d) + "`";
    case Tok::String: return "string " + quote(peek_text());
    case Tok::BeginArray: return "sequence";
    case Tok::BeginObject: return "map";
    default: return "value";
  }
}

// The number 5 where a string is wanted gives "invalid type: integer `5`, expected a string",
// followed by the position.
Error Reader::invalid_type(std::string_view expected) const {
  return error_at_peek("invalid type: " + describe_peek() + ", expected " + std::string(expected));
}

Result<std::string> Reader::string() {
  if (kind() != Tok::String) return std::unexpected(invalid_type("a string"));
  // The text is copied out before advance, as peek_text speaks of the current token only.
  std::string s(peek_text());
  advance();
  return s;
}

// As in the other scalar readers, a mismatch returns before advance, so the refused token remains
// the current one.
Result<bool> Reader::boolean() {
  if (kind() != Tok::Bool) return std::unexpected(invalid_type("a boolean"));
  bool b = peek().b;
  advance();
  return b;
}

// Takes any integer that is not negative, whichever of the two integer tokens holds it. A negative
// one has the right type but a wrong value, hence the separate message.
Result<std::uint64_t> Reader::u64(std::string_view expected) {
  const auto& t = peek();
  if (t.kind == Tok::UInt) {
    auto v = value().u;
    advance();
    return v;
  }
  if (t.kind == Tok::Int) {
    if (value().i >= 0) {
      auto v = static_cast<std::uint64_t>(value().i);
      advance();
      return v;
    }
    return std::unexpected(error_at_peek("invalid value: integer `" + std::to_string(value().i) +
                                         "`, expected " + std::string(expected)));
  }
  return std::unexpected(invalid_type(expected));
}

Result<std::int64_t> Reader::i64(std::string_view expected) {
  const auto& t = peek();
  if (t.kind == Tok::Int) {
    auto v = value().i;
    advance();
    return v;
  }
  if (t.kind == Tok::UInt) {
    // Compared as unsigned before the cast; 9223372036854775808, one above the largest int64, is
    // refused instead of turning negative.
    if (value().u <= static_cast<std::uint64_t>(INT64_MAX)) {
      auto v = static_cast<std::int64_t>(value().u);
      advance();
      return v;
    }
    return std::unexpected(error_at_peek("invalid value: integer `" + std::to_string(value().u) +
                                         "`, expected " + std::string(expected)));
  }
  return std::unexpected(invalid_type(expected));
}

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> Reader::f64() {
  const auto& t = peek();
  double v;
  switch (t.kind) {
    case Tok::Float: v = value().d; break;
    case Tok::Int: v = static_cast<double>(value().i); break;
    case Tok::UInt: v = static_cast<double>(value().u); break;
    default: return std::unexpected(invalid_type("f64"));
  }
  advance();
  return v;
}

Result<void> Reader::null() {
  if (kind() != Tok::Null) return std::unexpected(invalid_type("unit"));
  advance();
  return {};
}

Result<void> Reader::enter() {
  // Exactly kMaxDepth containers may be open. The tokenizer keeps the bracket one level deeper, so
  // this refusal has a token to point at.
  if (++depth_ > kMaxDepth) return std::unexpected(error_at_peek("recursion limit exceeded"));
  return {};
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (kind() != Tok::BeginArray) return std::unexpected(invalid_type(expected));
  // The depth is checked before the bracket is taken, so the error gives the bracket's own
  // position.
  if (auto e = enter(); !e) return e;
  advance();
  return {};
}

// True means an element is waiting and nothing has been consumed, so the caller must read or skip
// it before asking again. False means the closing bracket has been taken and the depth lowered.
Result<bool> Reader::next_element() {
  if (kind() == Tok::EndArray) {
    advance();
    --depth_;
    return false;
  }
  // The empty message never shows, since error_at_peek puts its own text in place for these two
  // kinds.
  if (kind() == Tok::Error || kind() == Tok::End) return std::unexpected(error_at_peek(""));
  return true;
}

// Closes an array whose elements the caller has read by count; one element too many is refused
// here.
Result<void> Reader::end_array() {
  if (kind() == Tok::EndArray) {
    advance();
    --depth_;
    return {};
  }
  return std::unexpected(error_at_peek("trailing characters"));
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (kind() != Tok::BeginObject) return std::unexpected(invalid_type(expected));
  if (auto e = enter(); !e) return e;
  advance();
  return {};
}

// An empty optional means the object has ended and its brace has been taken. A returned key is
// consumed already, and its value must be read or skipped before the next call.
Result<std::optional<std::string>> Reader::next_key() {
  if (kind() == Tok::EndObject) {
    advance();
    --depth_;
    return std::optional<std::string>{};
  }
  if (kind() != Tok::Key) return std::unexpected(error_at_peek("key must be a string"));
  std::string k(peek_text());
  advance();
  return std::optional<std::string>(std::move(k));
}

// Takes one whole value by counting brackets: a scalar ends after one token, and [1,[2]] runs
// through the counts 1, 1, 2, 2, 1, 0. It must start at a value, because at a closing bracket the
// unsigned count would wrap. depth_ is not touched, so a container past the depth limit can still
// be skipped.
Result<void> Reader::skip_value() {
  std::size_t nest = 0;
  do {
    switch (kind()) {
      case Tok::Error:
      case Tok::End: return std::unexpected(error_at_peek(""));
      case Tok::BeginArray:
      case Tok::BeginObject: ++nest; break;
      case Tok::EndArray:
      case Tok::EndObject: --nest; break;
      default: break;
    }
    advance();
  } while (nest > 0);
  return {};
}

// Builds a tree from one value. For {"a":[1]} the object is pushed, the key a is noted, the array
// is pushed and receives 1; the closing bracket pops the array and stores it under a, and the
// closing brace pops the object, which is returned as the stack is then empty.
Result<nlohmann::ordered_json> Reader::any() {
  using J = nlohmann::ordered_json;
  // The members of an ordered object in their order; the object's own insertion looks for the key
  // among all the members before it, which takes time that grows with the square of their count.
  using Members = std::vector<std::pair<const std::string, J>>;
  // An explicit stack of open containers and, for objects, the key waiting for its value and where
  // each key sits among the members.
  struct Open {
    J value;
    std::string key;
    std::unordered_map<std::string, std::size_t> at = {};
  };
  std::vector<Open> stack;
  int base_depth = depth_;
  J done;
  for (;;) {
    J v;
    bool complete = true;
    const auto& t = peek();
    switch (t.kind) {
      case Tok::Null: v = nullptr; break;
      case Tok::Bool: v = t.b; break;
      case Tok::Int: v = value().i; break;
      case Tok::UInt: v = value().u; break;
      case Tok::Float: v = value().d; break;
      case Tok::String: v = std::string(peek_text()); break;
      case Tok::BeginArray:
      case Tok::BeginObject: {
        bool obj = t.kind == Tok::BeginObject;
        // Counts on top of the containers the caller has already opened, so the limit covers the
        // whole nesting and not just this value's.
        if (auto e = enter(); !e) return std::unexpected(e.error());
        stack.push_back({obj ? J::object() : J::array(), {}});
        complete = false;
        break;
      }
      case Tok::Key:
        // A key only waits here for its value, so the step that attaches a finished value is
        // passed over.
        stack.back().key = std::string(peek_text());
        complete = false;
        break;
      case Tok::EndArray:
      case Tok::EndObject:
        --depth_;
        // A closed container becomes a finished value itself and is attached to its parent below
        // like a scalar.
        v = std::move(stack.back().value);
        stack.pop_back();
        break;
      default: return std::unexpected(error_at_peek(""));
    }
    advance();
    if (!complete) continue;
    if (stack.empty()) {
      depth_ = base_depth;
      return v;
    }
    auto& top = stack.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
      continue;
    }
    // nlohmann's ordered object derives from this vector, so members can be appended to it
    // directly. That goes around its own check for duplicates, which the index in at must
    // therefore do.
    auto& members = static_cast<Members&>(top.value.get_ref<J::object_t&>());
    // The index is the place the member will take if the key is new. A repeated key keeps its
    // first place and gets the last value: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    auto [it, fresh] = top.at.try_emplace(top.key, members.size());
    if (fresh)
      members.emplace_back(std::move(top.key), std::move(v));
    else
      members[it->second].second = std::move(v);
    top.key.clear();
  }
}

// Measures nesting and container sizes in one pass over the bytes without building anything. It
// does not check that the text is valid JSON, so passing says nothing about its syntax.
Result<void> check_shape(std::string_view text, int depth_most, std::size_t items_most) {
  // The values seen so far in each open container, a value counted at the comma after it.
  std::vector<std::size_t> items;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets and commas inside a string do not count. The escaped flag keeps an escaped quote
    // from ending the string, and lets a quote after an escaped backslash end it.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (static_cast<int>(items.size()) >= depth_most)
          return fail(ErrorKind::Invalid,
                      "the JSON nests deeper than " + std::to_string(depth_most) + " levels");
        items.push_back(0);
        break;
      case ']':
      case '}':
        // The kind of bracket is not compared and a surplus one is ignored; syntax is left to the
        // parser.
        if (!items.empty()) items.pop_back();
        break;
      case ',':
        // The n-th comma means at least n + 1 values. With items_most 2, [1,2] has one comma and
        // passes, while [1,2,3] is refused at its second.
        if (!items.empty() && ++items.back() >= items_most)
          return fail(ErrorKind::TooLarge, "a JSON array or object holds more than " +
                                               std::to_string(items_most) + " values");
        break;
      default: break;
    }
  }
  return {};
}

Result<void> Reader::finish() {
  // Text after the value has become an Error token in the constructor, so it is reported below
  // with its own position.
  if (kind() == Tok::End) return {};
  return std::unexpected(error_at_peek("trailing characters"));
}

namespace {
// Allows one spelling per number: 0 and 10 pass, while 01, +1 and the empty string do not. Two
// different keys thus cannot stand for the same number.
bool plain_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() == 1 || s[0] != '0';
}
}  // namespace

Result<std::uint64_t> Reader::key_u64(const std::string& key, std::string_view expected) const {
  std::uint64_t v = 0;
  if (plain_digits(key)) {
    auto r = std::from_chars(key.data(), key.data() + key.size(), v);
    // from_chars reports overflow through ec, so 18446744073709551616 is refused and not wrapped.
    if (r.ec == std::errc() && r.ptr == key.data() + key.size()) return v;
  }
  return std::unexpected(
      error_at_last("invalid value: string " + quote(key) + ", expected " + std::string(expected)));
}

Result<std::uint32_t> Reader::key_u32(const std::string& key) const {
  auto v = key_u64(key, "u32");
  if (!v) return std::unexpected(v.error());
  if (*v > 0xffffffffull)
    return std::unexpected(error_at_last("invalid value: string " + quote(key) + ", expected u32"));
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> Reader::key_i64(const std::string& key) const {
  std::string_view digits = key;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  std::int64_t v = 0;
  // The digits are checked without the sign but parsed with it, so the smallest int64, whose
  // magnitude has no positive counterpart, is still read. -0 is refused as a second spelling of 0.
  if (plain_digits(digits) && key != "-0") {
    auto r = std::from_chars(key.data(), key.data() + key.size(), v);
    if (r.ec == std::errc() && r.ptr == key.data() + key.size()) return v;
  }
  return std::unexpected(error_at_last("invalid value: string " + quote(key) + ", expected i64"));
}

// ---------------------------------------------------------------------------------------------
// Records

std::string length_text(std::string_view name, std::size_t fields) {
  return std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

namespace detail {
Error missing_field(const Reader& r, std::string_view name) {
  return r.error_at_last("missing field `" + std::string(name) + "`");
}
Error duplicate_field(const Reader& r, std::string_view name) {
  return r.error_at_last("duplicate field `" + std::string(name) + "`");
}
Error invalid_length(const Reader& r, std::size_t got, std::string_view expected) {
  return r.error_at_last("invalid length " + std::to_string(got) + ", expected " +
                         std::string(expected));
}
Error tagged_refusal(const Reader& r, std::string_view text, std::string_view arg, bool at_peek) {
  std::string message(text);
  // Only the first {} is replaced; a text without one is used as it stands.
  if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, arg);
  return at_peek ? r.error_at_peek(message) : r.error_at_last(message);
}
}  // namespace detail

Result<std::vector<std::uint8_t>> read_bytes(Reader& r) {
  std::vector<std::uint8_t> out;
  auto ok = read_seq(r, [&]() -> Result<void> {
    auto b = r.u8();
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
    return {};
  });
  // On a bad element the bytes gathered so far are dropped and only the error is returned.
  if (!ok) return std::unexpected(ok.error());
  return out;
}

Result<std::vector<std::string>> read_string_list(Reader& r) {
  std::vector<std::string> out;
  auto ok = read_seq(r, [&]() -> Result<void> {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The wording follows the number of variants: two give "expected `a` or `b`", three give "expected
// one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if (variants.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  if (variants.size() == 1) return out + "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2)
    return out + "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

}  // namespace tavrin::json
