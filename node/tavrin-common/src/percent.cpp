// Percent-escapes read back, for query values and for path segments.
#include "tavrin/common/percent.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin {
namespace {

// The byte of the escape "%XY" that starts at text[i], or -1 when none starts there.
int escaped_byte(std::string_view text, std::size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (const int byte = escaped_byte(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return lossy_utf8(form_decoded(text)); }

std::optional<std::string> path_segment_decoded(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    const int byte = escaped_byte(segment, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace tavrin
