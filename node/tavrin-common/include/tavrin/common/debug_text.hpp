#pragma once
// A string as the debug texts of records show it: quoted, with quotes, backslashes and control
// characters escaped (\n, \r, \t, else \u{hex}).
#include <string>
#include <string_view>

namespace tavrin {

inline void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out += '}';
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
}

}  // namespace tavrin
