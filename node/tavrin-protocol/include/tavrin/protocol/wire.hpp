#pragma once
// The byte-level codec under the generated messages of <tavrin/v1/...>: varints, keys, fixed-width
// values, length-delimited fields, skipping of unknown fields and the decode error with its path.
//
// Encoding writes into a buffer sized beforehand by the messages' encoded_length, so every writer
// here takes and returns a raw cursor. Decoding reads through a Reader whose end is the end of the
// whole input: a nested message is read up to its declared length and a field that runs past that
// length is reported as "delimited length exceeded", as the format's reference decoder does.
#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::protocol {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Nested messages (and skipped groups) allowed below a top-level message.
inline constexpr int kRecursionLimit = 100;

// Why a message failed to decode: the cause and the (message, field) path to it, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // "failed to decode Protobuf message: " + "Msg.field: " for each level + the cause.
  std::string message() const;
  std::string what() const { return message(); }
  tavrin::Error to_error() const { return tavrin::Error(message()); }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// ---------------------------------------------------------------------------------------------
// Encoding

inline constexpr std::size_t varint_length(std::uint64_t v) {
  // 1 + floor(log2(v|1)) / 7, without a loop.
  return static_cast<std::size_t>(((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64);
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* put_fixed32(std::uint8_t* p, std::uint32_t v) {
  boost::endian::store_little_u32(p, v);
  return p + 4;
}

inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint64_t v) {
  boost::endian::store_little_u64(p, v);
  return p + 8;
}

inline std::uint8_t* put_float(std::uint8_t* p, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return put_fixed32(p, bits);
}

inline std::uint8_t* put_double(std::uint8_t* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return put_fixed64(p, bits);
}

inline std::uint8_t* put_raw(std::uint8_t* p, const void* data, std::size_t n) {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

// Signed 32-bit values (int32, enumerations) are sign-extended to 64 bits: a negative one takes
// ten bytes.
inline std::uint64_t int32_bits(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct Reader {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  DecodeError error;

  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> in) : p(in.data()), end(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool fail(std::string_view description) {
    error.description.assign(description);
    return false;
  }
  // Adds one level of the error's path on the way out.
  bool fail_at(std::string_view message, std::string_view field) {
    error.stack.emplace_back(message, field);
    return false;
  }
};

bool read_varint_slow(Reader& r, std::uint64_t& value);

inline bool read_varint(Reader& r, std::uint64_t& value) {
  if (r.p < r.end && *r.p < 0x80) {
    value = *r.p++;
    return true;
  }
  return read_varint_slow(r, value);
}

// Reads a key: refuses keys above 32 bits, wire types 6 and 7 and tag 0.
bool read_key(Reader& r, std::uint32_t& tag, WireType& type);

bool wrong_wire_type(Reader& r, WireType found, WireType expected);

inline bool check_wire_type(Reader& r, WireType found, WireType expected) {
  return found == expected || wrong_wire_type(r, found, expected);
}

// Skips a field of an unknown tag by its wire type (a group to its end tag).
bool skip_field(Reader& r, WireType type, std::uint32_t tag, int depth);

// Reads the length of a length-delimited field and checks it against the input.
inline bool read_length(Reader& r, std::size_t& length) {
  std::uint64_t n;
  if (!read_varint(r, n)) return false;
  if (n > r.remaining()) return r.fail("buffer underflow");
  length = static_cast<std::size_t>(n);
  return true;
}

bool valid_utf8(const std::uint8_t* data, std::size_t n);

// Scalar field readers: wire type check, then the value (cut to the field's width).
inline bool read_uint64(Reader& r, WireType t, std::uint64_t& v) {
  return check_wire_type(r, t, WireType::Varint) && read_varint(r, v);
}
inline bool read_uint32(Reader& r, WireType t, std::uint32_t& v) {
  std::uint64_t x;
  if (!check_wire_type(r, t, WireType::Varint) || !read_varint(r, x)) return false;
  v = static_cast<std::uint32_t>(x);
  return true;
}
inline bool read_int64(Reader& r, WireType t, std::int64_t& v) {
  std::uint64_t x;
  if (!check_wire_type(r, t, WireType::Varint) || !read_varint(r, x)) return false;
  v = static_cast<std::int64_t>(x);
  return true;
}
inline bool read_int32(Reader& r, WireType t, std::int32_t& v) {
  std::uint64_t x;
  if (!check_wire_type(r, t, WireType::Varint) || !read_varint(r, x)) return false;
  v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
  return true;
}
template <class E>
inline bool read_enum(Reader& r, WireType t, E& v) {
  std::int32_t x;
  if (!read_int32(r, t, x)) return false;
  v = static_cast<E>(x);
  return true;
}
inline bool read_bool(Reader& r, WireType t, bool& v) {
  std::uint64_t x;
  if (!check_wire_type(r, t, WireType::Varint) || !read_varint(r, x)) return false;
  v = x != 0;
  return true;
}
inline bool read_float(Reader& r, WireType t, float& v) {
  if (!check_wire_type(r, t, WireType::ThirtyTwoBit)) return false;
  if (r.remaining() < 4) return r.fail("buffer underflow");
  const std::uint32_t bits = boost::endian::load_little_u32(r.p);
  std::memcpy(&v, &bits, 4);
  r.p += 4;
  return true;
}
inline bool read_double(Reader& r, WireType t, double& v) {
  if (!check_wire_type(r, t, WireType::SixtyFourBit)) return false;
  if (r.remaining() < 8) return r.fail("buffer underflow");
  const std::uint64_t bits = boost::endian::load_little_u64(r.p);
  std::memcpy(&v, &bits, 8);
  r.p += 8;
  return true;
}
inline bool read_bytes(Reader& r, WireType t, tavrin::Bytes& v) {
  std::size_t n;
  if (!check_wire_type(r, t, WireType::LengthDelimited) || !read_length(r, n)) return false;
  v.assign(r.p, r.p + n);
  r.p += n;
  return true;
}
inline bool read_string(Reader& r, WireType t, std::string& v) {
  std::size_t n;
  if (!check_wire_type(r, t, WireType::LengthDelimited) || !read_length(r, n)) return false;
  if (!valid_utf8(r.p, n)) return r.fail("invalid string value: data is not UTF-8 encoded");
  v.assign(reinterpret_cast<const char*>(r.p), n);
  r.p += n;
  return true;
}

// Reads a length and then runs `each` until the input reaches the end of that length; a field
// that ends beyond it is "delimited length exceeded".
template <class F>
inline bool merge_delimited(Reader& r, F&& each) {
  std::size_t n;
  if (!read_length(r, n)) return false;
  const std::uint8_t* limit = r.p + n;
  while (r.p < limit) {
    if (!each()) return false;
  }
  if (r.p != limit) return r.fail("delimited length exceeded");
  return true;
}

// Merges a nested message field into `msg` (which the caller made present).
template <class M>
inline bool merge_message(Reader& r, WireType t, M& msg, int depth) {
  if (!check_wire_type(r, t, WireType::LengthDelimited)) return false;
  if (depth <= 0) return r.fail("recursion limit reached");
  return merge_delimited(r, [&] {
    std::uint32_t tag;
    WireType type;
    return read_key(r, tag, type) && msg.merge_field(tag, type, r, depth - 1);
  });
}

// A repeated numeric field: packed (one length-delimited field) or one value per field.
template <class T, class ReadOne>
inline bool read_repeated(Reader& r, WireType t, WireType element, std::vector<T>& values,
                          ReadOne&& read_one) {
  if (t == WireType::LengthDelimited) {
    return merge_delimited(r, [&] {
      T v{};
      if (!read_one(r, element, v)) return false;
      values.push_back(v);
      return true;
    });
  }
  if (!check_wire_type(r, t, element)) return false;
  T v{};
  if (!read_one(r, t, v)) return false;
  values.push_back(v);
  return true;
}

// One entry of a map field: a small message of key (tag 1) and value (tag 2).
template <class F>
inline bool merge_map_entry(Reader& r, WireType t, int depth, F&& field) {
  if (!check_wire_type(r, t, WireType::LengthDelimited)) return false;
  if (depth <= 0) return r.fail("recursion limit reached");
  return merge_delimited(r, [&] {
    std::uint32_t tag;
    WireType type;
    return read_key(r, tag, type) && field(tag, type, depth - 1);
  });
}

// Reads every field of a top-level input.
template <class M>
inline bool merge_all(Reader& r, M& msg) {
  while (r.p < r.end) {
    std::uint32_t tag;
    WireType type;
    if (!read_key(r, tag, type) || !msg.merge_field(tag, type, r, kRecursionLimit)) return false;
  }
  return true;
}

template <class M>
inline DecodeResult<M> decode_message(std::span<const std::uint8_t> input) {
  M msg;
  Reader r(input);
  if (!merge_all(r, msg)) return std::unexpected(std::move(r.error));
  return msg;
}

// Merges into a copy, so a failed input leaves the message as it was.
template <class M>
inline DecodeResult<void> merge_message_from(M& msg, std::span<const std::uint8_t> input) {
  M copy = msg;
  Reader r(input);
  if (!merge_all(r, copy)) return std::unexpected(std::move(r.error));
  msg = std::move(copy);
  return {};
}

template <class M>
inline tavrin::Bytes encode_message_to_bytes(const M& msg) {
  tavrin::Bytes out(msg.encoded_length());
  msg.write(out.data());
  return out;
}

template <class M>
inline void encode_message(const M& msg, tavrin::Bytes& out) {
  const std::size_t n = msg.encoded_length();
  const std::size_t at = out.size();
  out.resize(at + n);
  msg.write(out.data() + at);
}

// ---------------------------------------------------------------------------------------------
// Message-typed fields: an optional owned value kept on the heap, so that messages may hold
// themselves (a plan's backups hold plans). It copies deeply and reads like std::optional.

template <class T>
class Optional {
  // A raw owner rather than std::unique_ptr: its members are not constexpr, so they are
  // instantiated only where used, after a message that holds itself is complete.
 public:
  Optional() noexcept {}
  Optional(std::nullopt_t) noexcept {}
  Optional(const T& v) : p_(new T(v)) {}
  Optional(T&& v) : p_(new T(std::move(v))) {}
  Optional(const Optional& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Optional(Optional&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Optional() { delete p_; }
  Optional& operator=(const Optional& o) {
    if (this != &o) {
      T* copy = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  Optional& operator=(Optional&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Optional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Optional& operator=(const T& v) {
    emplace(v);
    return *this;
  }
  Optional& operator=(T&& v) {
    emplace(std::move(v));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  // The value, or a default one when absent (absent message fields read as defaults).
  const T& value_or_default() const {
    static const T empty{};
    return p_ ? *p_ : empty;
  }
  template <class... A>
  T& emplace(A&&... a) {
    T* fresh = new T(std::forward<A>(a)...);
    delete p_;
    p_ = fresh;
    return *p_;
  }
  // The value, made present (default) first when absent.
  T& ensure() {
    if (!p_) p_ = new T();
    return *p_;
  }
  void reset() noexcept {
    delete p_;
    p_ = nullptr;
  }

  friend bool operator==(const Optional& a, const Optional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Debug text

void debug_string(std::string& out, std::string_view s);
void debug_bytes(std::string& out, std::span<const std::uint8_t> b);
void debug_float(std::string& out, float v);
void debug_float(std::string& out, double v);
// A secret: its length only.
void debug_redacted(std::string& out, std::size_t length);
// An address that may carry a token in its query: the token's value is replaced.
void debug_url(std::string& out, std::string_view url);
std::string redact_url_token(std::string_view url);

}  // namespace tavrin::protocol

namespace tavrin::v1 {
// The value of an enumeration whose protobuf name equals `name` exactly; specialised for every
// enumeration of the package in its generated header.
template <class E>
std::optional<E> value_by_name(std::string_view name);
}  // namespace tavrin::v1
