/*
 * Holds the out-of-line parts of Protobuf decoding: long varints, field keys, skipping of unknown
 * fields, UTF-8 checks and error texts, plus the helpers that print values for debugging. Decoding
 * functions share a Reader whose pointer moves forward as input is consumed, and they return false
 * once a fault has been recorded through its fail method. A field starts with its key, whose wire
 * type then decides how the value is read or skipped. The debug helpers append to a caller's
 * string and replace secrets by their length.
 */
#include "tavrin/protocol/wire.hpp"

#include <fmt/format.h>

#include "tavrin/common/debug_text.hpp"

namespace tavrin::protocol {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : stack) {
    out.append(msg);
    out += '.';
    out.append(field);
    out += ": ";
  }
  out += description;
  return out;
}

bool read_varint_slow(Reader& r, std::uint64_t& value) {
  std::uint64_t v = 0;
  // Ten groups of seven bits cover 64 bits, so a longer run is refused. Input that ends early
  // falls out of the same loop; in both cases the reader's position and the output stay as they
  // were.
  const std::size_t n = r.remaining() < 10 ? r.remaining() : 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = r.p[i];
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && b >= 0x02) return r.fail("invalid varint");
      r.p += i + 1;
      value = v;
      return true;
    }
  }
  return r.fail("invalid varint");
}

bool read_key(Reader& r, std::uint32_t& tag, WireType& type) {
  std::uint64_t key;
  if (!read_varint(r, key)) return false;
  if (key > 0xFFFFFFFFull) return r.fail(fmt::format("invalid key value: {}", key));
  // The low three bits are the wire type and the rest is the tag: key 0x1d is 29, so wire type 5
  // and tag 3.
  const std::uint64_t wire = key & 7;
  if (wire > 5) return r.fail(fmt::format("invalid wire type value: {}", wire));
  tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) return r.fail("invalid tag value: 0");
  type = static_cast<WireType>(wire);
  return true;
}

bool wrong_wire_type(Reader& r, WireType found, WireType expected) {
  return r.fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                            wire_type_name(expected)));
}

// Expects the key to be consumed already. The depth falls by one per nested group, which bounds
// the recursion on hostile or broken input.
bool skip_field(Reader& r, WireType type, std::uint32_t tag, int depth) {
  if (depth <= 0) return r.fail("recursion limit reached");
  std::uint64_t length = 0;
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(r, ignored)) return false;
      break;
    }
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, length)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_tag;
        WireType inner_type;
        if (!read_key(r, inner_tag, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // A group ends only at an end key with its own tag; inner groups have consumed their own
          // end keys by then.
          if (inner_tag != tag) return r.fail("unexpected end group tag");
          break;
        }
        if (!skip_field(r, inner_type, inner_tag, depth - 1)) return false;
      }
      break;
    case WireType::EndGroup: return r.fail("unexpected end group tag");
  }
  // Compares with what is left before moving the pointer, so a huge length cannot overflow it.
  // Varints and groups arrive here with length 0, having consumed their bytes already.
  if (length > r.remaining()) return r.fail("buffer underflow");
  r.p += length;
  return true;
}

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A set high bit means a non-ASCII byte somewhere in the eight; the code below then steps
      // through characters until a whole word is ASCII again.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before the continuation bytes are read, since a sequence cut off at the end would
    // be read past the buffer.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void debug_string(std::string& out, std::string_view s) { append_debug_string(out, s); }

void debug_bytes(std::string& out, std::span<const std::uint8_t> b) {
  out += "0x";
  out += tavrin::to_hex(b);
}

void debug_float(std::string& out, float v) { out += fmt::format("{}", v); }
void debug_float(std::string& out, double v) { out += fmt::format("{}", v); }

void debug_redacted(std::string& out, std::size_t length) {
  // An empty secret prints as empty quotes, so a log still tells unset from set.
  if (length == 0) {
    out += "\"\"";
  } else {
    out += fmt::format("<redacted, {} bytes>", length);
  }
}

std::string redact_url_token(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  out.append(url.substr(0, query + 1));
  std::size_t i = query + 1;
  // Equality is allowed so that a query ending in "?" or "&" passes through once with an empty
  // last parameter.
  while (i <= url.size()) {
    std::size_t end = url.find_first_of("&#", i);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view param = url.substr(i, end - i);
    const std::size_t eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    if (eq != std::string_view::npos && name == "token") {
      out.append(name);
      out += "=<redacted>";
    } else {
      out.append(param);
    }
    if (end == url.size()) break;
    out += url[end];
    if (url[end] == '#') {
      out.append(url.substr(end + 1));
      break;
    }
    i = end + 1;
  }
  return out;
}

void debug_url(std::string& out, std::string_view url) { debug_string(out, redact_url_token(url)); }

}  // namespace tavrin::protocol
