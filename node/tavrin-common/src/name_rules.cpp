// The rules for names and keys, each a length range and a set of allowed ASCII characters.
#include "tavrin/common/name_rules.hpp"

#include <cstddef>

namespace tavrin {
namespace {
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
template <class Allowed>
bool all_of(std::string_view s, std::size_t min, std::size_t max, Allowed&& ok) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
}  // namespace

bool is_plain_name(std::string_view s) {
  return all_of(s, 1, 64, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}
bool is_lower_name(std::string_view s) {
  return all_of(s, 1, 40, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}
bool is_stream_name(std::string_view s) {
  return all_of(s, 1, 40, [](char c) { return alnum(c) || c == '-'; });
}
bool is_tool_server_name(std::string_view s) {
  return s != "tavrin" && all_of(s, 1, 32, [](char c) { return alnum(c) || c == '-' || c == '_'; });
}
bool is_assistant_key(std::string_view s) {
  return s.starts_with("sk-ant-") &&
         all_of(s, 40, 300, [](char c) { return alnum(c) || c == '-' || c == '_'; });
}

}  // namespace tavrin
