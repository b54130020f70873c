// The command line's text helpers: trimming and counting.
#include "tavrin/cli/text.hpp"

namespace tavrin::cli {
namespace {

// The range runs from tab to carriage return, with line feed, vertical tab and form feed between.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && ascii_space(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace tavrin::cli
