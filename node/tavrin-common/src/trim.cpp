// Trimming Unicode white space.
#include "tavrin/common/trim.hpp"

#include <cstddef>

namespace tavrin {
namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that starts (or, with at_end, ends) the text; 0 if none.
std::size_t unicode_space_len(std::string_view t, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (t.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(at_end ? t.back() : t.front()))) return 1;
  for (auto s : kSpaces)
    if (at_end ? t.ends_with(s) : t.starts_with(s)) return s.size();
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (auto n = unicode_space_len(text, false)) text.remove_prefix(n);
  while (auto n = unicode_space_len(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace tavrin
