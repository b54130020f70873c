// Well-formed UTF-8: the check, the replacement of bad sequences, the cut at a sequence boundary.
#include "tavrin/common/utf8.hpp"

#include <cstdint>

namespace tavrin {
namespace {

std::size_t valid_at(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t c = b(i);
  std::size_t n = text.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    std::uint8_t d = b(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;
    if (c == 0xED && d > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    std::uint8_t d = b(i + 1);
    if (c == 0xF0 && d < 0x90) return 0;
    if (c == 0xF4 && d > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence at text[i] (at least 1), as the
// replacement rule of the Unicode standard counts it.
std::size_t invalid_len(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t c = b(i);
  std::size_t need = (c >= 0xC2 && c <= 0xDF)   ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 1;
  std::size_t k = 1;
  while (k < need && i + k < text.size()) {
    std::uint8_t d = b(i + k);
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
    ++k;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  return i < text.size() ? valid_at(text, i) : 0;
}

std::size_t complete_utf8_prefix(std::string_view text) {
  // A sequence is at most 4 bytes: only the last 3 can belong to an unfinished one.
  std::size_t start = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto c = static_cast<std::uint8_t>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) start = text.size() - back;
    break;
  }
  return start;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_at(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_len(text, i);
    }
  }
  return out;
}

std::size_t utf8_scalar_at(std::string_view text, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > text.size()) n = 1;
  cp = n == 1 ? c : n == 2 ? (c & 0x1fu) : n == 3 ? (c & 0x0fu) : (c & 0x07u);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
  return n;
}

bool is_control_character(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

std::pair<std::size_t, bool> count_characters(std::string_view text) {
  std::size_t n = 0;
  bool control = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += utf8_scalar_at(text, i, cp);
    ++n;
    control = control || is_control_character(cp);
  }
  return {n, control};
}

std::string first_characters(std::string_view text, std::size_t most) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < most && end < text.size(); ++n) {
    char32_t cp;
    end += utf8_scalar_at(text, end, cp);
  }
  return std::string(text.substr(0, end));
}

}  // namespace tavrin
