#pragma once
// Whole numbers as the node's small files and queries write them, and counts that never wrap.
#include <cstdint>
#include <limits>
#include <string_view>

namespace tavrin {

// An unsigned 64-bit decimal with an optional leading "+"; anything else (a sign alone, another
// character, an overflow, the empty text) reads as 0.
inline std::uint64_t plus_decimal_or_zero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// a + b, or the largest count when that does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace tavrin
