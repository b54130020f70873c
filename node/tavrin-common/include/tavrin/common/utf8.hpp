#pragma once
// The one UTF-8 check: well-formed sequences as the Unicode standard defines them (no overlong
// forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

bool is_valid_utf8(std::string_view text);
// Length of the well-formed sequence that starts at text[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// The longest prefix of `text` that does not end inside a sequence (a cut text can be sent on
// and the rest joined to what follows).
std::size_t complete_utf8_prefix(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Reads the scalar value that starts at text[i] into `cp` and gives its length; a byte that starts
// no sequence (or one cut short by the end) counts as one character of its own value.
std::size_t utf8_scalar_at(std::string_view text, std::size_t i, char32_t& cp);
// Code points 0 to 31 and 127 to 159.
bool is_control_character(char32_t cp);
// How many characters (scalar values) a text has, and whether any of them is a control character.
std::pair<std::size_t, bool> count_characters(std::string_view text);
// The first `most` characters of a text, as `utf8_scalar_at` reads them (the whole text when it
// has no more).
std::string first_characters(std::string_view text, std::size_t most);

}  // namespace tavrin
