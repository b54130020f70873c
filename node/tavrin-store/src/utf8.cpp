/*
 * Checks text for valid UTF-8 and replaces what is invalid. Both public functions step through the
 * text with valid_at; lossy_utf8 also uses invalid_len to decide how far one replacement character
 * reaches.
 */
#include "tavrin/store/utf8.hpp"

#include <cstdint>

namespace tavrin::store {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t valid_at(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t c = b(i);
  std::size_t n = text.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    std::uint8_t d = b(i + 1);
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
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
  std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t k = 1;
  // Stops at the first byte that cannot continue the sequence. E2 82 41 gives 2, so the 41 is read
  // again as "A"; ED A0 gives 1, as A0 may not follow ED.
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
  // Only a first guess: one invalid byte becomes three, so the result can outgrow it.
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

}  // namespace tavrin::store
