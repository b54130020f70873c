#pragma once
// Whether a header's value is one the control API reads: printable ASCII and tabs only.
#include <algorithm>
#include <string_view>

namespace tavrin::api {

inline bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace tavrin::api
