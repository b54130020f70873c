#pragma once
// Small text helpers of this component: characters of a UTF-8 text, trimming, hexadecimal ids.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::service::log::detail {

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a stray byte).
inline std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

inline bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// Characters (scalar values) and whether any of them is a control character.
inline std::pair<std::size_t, bool> characters(std::string_view s) {
  std::size_t n = 0;
  bool control = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_at(s, i, cp);
    ++n;
    control = control || is_control(cp);
  }
  return {n, control};
}

}  // namespace tavrin::service::log::detail
