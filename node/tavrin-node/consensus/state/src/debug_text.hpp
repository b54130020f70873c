/*
 * Turns values into readable text through a set of text() overloads, one for each supported scalar
 * and container. Containers call text() again on their elements, so nested values need no extra
 * code. Struct builds on these overloads to assemble a name with its fields, converting values in
 * field and taking finished text in raw. An element type without a fitting overload fails to
 * compile.
 */
#pragma once
// Debug texts for logs: Name { field: value, other: value }, Name(value), "text", [a, b], {k: v}.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/debug_text.hpp"

namespace tavrin::consensus::state::debug {

inline std::string text(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}
inline std::string text(const std::string& s) { return text(std::string_view(s)); }
// Needed for literals: without it a const char* would convert to bool in preference to
// std::string_view and print as true.
inline std::string text(const char* s) { return text(std::string_view(s)); }
inline std::string text(bool v) { return v ? "true" : "false"; }
inline std::string text(std::uint64_t v) { return std::to_string(v); }
inline std::string text(std::int64_t v) { return std::to_string(v); }
inline std::string text(std::uint32_t v) { return std::to_string(v); }
inline std::string text(std::uint16_t v) { return std::to_string(v); }
// Prints a byte as a number, so 65 gives 65 and not the letter A.
inline std::string text(std::uint8_t v) { return std::to_string(v); }
// The container templates are declared before any is defined so that each can find the others.
// Argument-dependent lookup would search std for a vector of optionals, not this namespace.
template <class T>
std::string text(const std::vector<T>& v);
template <class T>
std::string text(const std::set<T>& v);
template <class K, class V>
std::string text(const std::map<K, V>& v);
template <class T>
std::string text(const std::optional<T>& v);
template <class T>
std::string text(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text(v[i]);
  return out + "]";
}
template <class T>
std::string text(const std::set<T>& v) {
  std::string out = "{";
  bool first = true;
  // The comma operator clears first after the append, so just the first element goes without a
  // separator. Set order is sorted, so equal sets give equal text.
  for (auto& e : v) out += (first ? "" : ", ") + text(e), first = false;
  return out + "}";
}
template <class K, class V>
std::string text(const std::map<K, V>& v) {
  std::string out = "{";
  bool first = true;
  // Keys go through text() too, so string keys are quoted: {"a": 1, "b": 2}.
  for (auto& [k, e] : v) out += (first ? "" : ", ") + text(k) + ": " + text(e), first = false;
  return out + "}";
}
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? "Some(" + text(*v) + ")" : "None";
}

// Struct("Give") followed by field("tokens", v) with v equal to 5 gives Give { tokens: 5 }; with
// no field added the result is just Give.
class Struct {
 public:
  explicit Struct(std::string_view name) : out_(name) {}
  template <class T>
  Struct& field(std::string_view name, const T& v) {
    return raw(name, text(v));
  }
  // Inserts value unchanged, without quotes or escapes. The first call opens the brace, later ones
  // add a comma.
  Struct& raw(std::string_view name, std::string_view value) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Adds the closing brace to a copy, so out_ stays open and more fields may follow.
  std::string str() const { return any_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace tavrin::consensus::state::debug
