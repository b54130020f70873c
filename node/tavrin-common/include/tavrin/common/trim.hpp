#pragma once
// Trimming white space off the ends of a UTF-8 text.
#include <string_view>

namespace tavrin {

// Removes every Unicode white-space character at both ends (UTF-8).
std::string_view trim_unicode(std::string_view text);

}  // namespace tavrin
