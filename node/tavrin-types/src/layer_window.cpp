// The layer window's text and its reader.
#include "tavrin/types/layer_window.hpp"

#include <charconv>
#include <fmt/format.h>
#include <optional>

namespace tavrin {
namespace {

// The fixed list does not depend on the locale and, unlike std::isspace, is well defined for
// negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal number with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_layer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches an empty part and a lone "+" alike.
  if (s.empty()) return std::nullopt;
  // Only one "+" was removed above, so "++3" stops here, as does "-1".
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v{};
  // All digits by now, so the failure left is a value above 4294967295.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string LayerWindow::text() const { return fmt::format("{}:{}", begin, end); }

Result<LayerWindow> parse_layer_window(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("{} is not a window such as 0:40", text));
  std::string_view left = text.substr(0, colon), right = text.substr(colon + 1);
  auto a = parse_layer(trim(left));
  // Quotes the part untrimmed, so " x:1" gives " x is not a layer".
  if (!a) return fail(fmt::format("{} is not a layer", left));
  auto b = parse_layer(trim(right));
  if (!b) return fail(fmt::format("{} is not a layer", right));
  return LayerWindow{*a, *b};
}

}  // namespace tavrin
