// The JSON form of the generated messages: the values' writers and readers.
#include "tavrin/protocol/json_form.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tavrin::protocol {
namespace {

// An integer of type N from a JSON number (a whole one, in range) or a decimal text.
template <class N>
bool read_integer(const nlohmann::json& j, N& out, JsonFault& fault) {
  // Tested before is_number_integer, which is also true for unsigned values; reading one above
  // 2^63 - 1 as signed would turn it negative.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<N>::max())) {
      fault.cause = "out of range";
      return false;
    }
    out = static_cast<N>(v);
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<N>) {
      if (v < 0) {
        fault.cause = "out of range";
        return false;
      }
      // A non-negative value can still be stored as signed when the JSON was built in code, so the
      // upper bound is needed here as well.
      if (static_cast<std::uint64_t>(v) > std::numeric_limits<N>::max()) {
        fault.cause = "out of range";
        return false;
      }
    } else if (v < std::numeric_limits<N>::min() || v > std::numeric_limits<N>::max()) {
      fault.cause = "out of range";
      return false;
    }
    out = static_cast<N>(v);
    return true;
  }
  // Takes forms such as 3.0 or 1e3, and integers too long for 64 bits, which the parser stores as
  // doubles. NaN fails the comparison with its own truncation, and the infinities fail the range
  // tests. The checks must precede the cast, which is undefined for a value out of range.
  if (j.is_number_float()) {
    const double v = j.get<double>();
    // 2^63 and 2^64 are the first doubles past the 64-bit ranges.
    if (!(v == std::trunc(v)) || v < static_cast<double>(std::numeric_limits<N>::min()) ||
        v >= std::ldexp(1.0, std::numeric_limits<N>::digits)) {
      fault.cause = "not a whole number in range";
      return false;
    }
    out = static_cast<N>(v);
    return true;
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    N v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be used up: "12x" stops early, and a leading space or plus sign is not
    // accepted. Integer map keys come through this branch too, as json_read_key wraps them as JSON
    // strings.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
      fault.cause = "not a whole number in range";
      return false;
    }
    out = v;
    return true;
  }
  fault.cause = "not a number";
  return false;
}

}  // namespace

// An empty path means that the fault lies in the outermost value, so the "at" part is dropped.
tavrin::Error JsonFault::to_error() const {
  return tavrin::Error(ErrorKind::Invalid,
                       "not the message's JSON form: " +
                           (path.empty() ? std::string() : "at " + path + ": ") + cause);
}

// Written as text because many JSON readers hold numbers as doubles, which are exact only up to
// 2^53.
void json_int64(json::Writer& w, std::int64_t v) { w.string(std::to_string(v)); }
void json_uint64(json::Writer& w, std::uint64_t v) { w.string(std::to_string(v)); }

void json_double(json::Writer& w, double v) {
  // JSON has no number form for these three values, so they go out as strings.
  if (std::isnan(v))
    w.string("NaN");
  else if (std::isinf(v))
    w.string(v > 0 ? "Infinity" : "-Infinity");
  else
    w.f64(v);
}

void json_float(json::Writer& w, float v) {
  // Widening to double keeps NaN and the infinities, so their spelling lives in json_double alone.
  if (!std::isfinite(v)) return json_double(w, v);
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  w.raw_value(ec == std::errc() ? std::string_view(text, static_cast<std::size_t>(end - text))
                                : std::string_view("0"));
}

void json_bytes(json::Writer& w, const tavrin::Bytes& v) { w.string(to_base64(v)); }

std::string json_key(const std::string& k) { return k; }
// Being no template, this is preferred to the integral template for a bool, which would give "1"
// or "0".
std::string json_key(bool k) { return k ? "true" : "false"; }

bool json_read(const nlohmann::json& j, std::int32_t& out, JsonFault& fault) {
  return read_integer(j, out, fault);
}
bool json_read(const nlohmann::json& j, std::uint32_t& out, JsonFault& fault) {
  return read_integer(j, out, fault);
}
bool json_read(const nlohmann::json& j, std::int64_t& out, JsonFault& fault) {
  return read_integer(j, out, fault);
}
bool json_read(const nlohmann::json& j, std::uint64_t& out, JsonFault& fault) {
  return read_integer(j, out, fault);
}

bool json_read(const nlohmann::json& j, double& out, JsonFault& fault) {
  if (j.is_number()) {
    // Integers are taken too; one beyond 2^53 may be rounded to the nearest double.
    out = j.get<double>();
    return true;
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (s == "Infinity" || s == "-Infinity") {
      out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
      return true;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      out = v;
      return true;
    }
  }
  fault.cause = "not a number";
  return false;
}

// Reads through the double reader, so the same texts are accepted. 3.4028235e38 lies just above
// the largest float but under the limit, and becomes that float; an infinity skips the limit and
// stays infinite.
bool json_read(const nlohmann::json& j, float& out, JsonFault& fault) {
  double v = 0;
  if (!json_read(j, v, fault)) return false;
  // Up to half a step past the largest float the nearest float is the largest; from there on, none.
  if (std::isfinite(v) && std::abs(v) >= std::ldexp(1.0, 128) - std::ldexp(1.0, 103)) {
    fault.cause = "out of the range of a float";
    return false;
  }
  out = static_cast<float>(v);
  return true;
}

// Strict: neither 0 and 1 nor the texts "true" and "false" are taken. Map keys, which JSON has
// only as texts, go through json_read_key instead.
bool json_read(const nlohmann::json& j, bool& out, JsonFault& fault) {
  if (!j.is_boolean()) {
    fault.cause = "not true or false";
    return false;
  }
  out = j.get<bool>();
  return true;
}

bool json_read(const nlohmann::json& j, std::string& out, JsonFault& fault) {
  if (!j.is_string()) {
    fault.cause = "not a text";
    return false;
  }
  out = j.get<std::string>();
  return true;
}

bool json_read(const nlohmann::json& j, tavrin::Bytes& out, JsonFault& fault) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (auto b = from_base64(s)) {
      out = std::move(*b);
      return true;
    }
    // Works on a copy because the JSON value is const. Stripping the padding lets URL-safe text be
    // read with or without its trailing "=".
    std::string url = s;
    while (!url.empty() && url.back() == '=') url.pop_back();
    if (auto b = from_base64url(url)) {
      out = std::move(*b);
      return true;
    }
  }
  fault.cause = "not base64";
  return false;
}

bool json_read_key(const std::string& k, std::string& out, JsonFault&) {
  out = k;
  return true;
}

bool json_read_key(const std::string& k, bool& out, JsonFault& fault) {
  if (k != "true" && k != "false") {
    fault.cause = "a key that is not true or false";
    return false;
  }
  out = k == "true";
  return true;
}

// Steps are put in front, so callers add them from the innermost outwards: "node", then index 2,
// then "stages", then "plan" give "node", "[2].node", "stages[2].node" and "plan.stages[2].node".
// No dot goes before a bracket.
void json_fault_at(JsonFault& fault, std::string_view field) {
  std::string step(field);
  if (!fault.path.empty() && fault.path.front() != '[') step += '.';
  fault.path = step + fault.path;
}

void json_fault_at_index(JsonFault& fault, std::size_t index) {
  std::string step = "[" + std::to_string(index) + "]";
  // An index directly inside another takes no dot, so nested lists read as "[1][2]".
  if (!fault.path.empty() && fault.path.front() != '[') step += '.';
  fault.path = step + fault.path;
}

}  // namespace tavrin::protocol
