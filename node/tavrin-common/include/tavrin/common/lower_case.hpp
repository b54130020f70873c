#pragma once
// Lower-casing a UTF-8 text by the Unicode case tables of the C library's UTF-8 locale.
#include <string>
#include <string_view>

namespace tavrin {

// Each character lower-cased; bytes that are not UTF-8 stay as they are.
std::string lower_case_text(std::string_view text);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tavrin
