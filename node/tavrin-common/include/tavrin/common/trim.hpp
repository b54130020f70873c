#pragma once
// Trimming white space off the ends of a UTF-8 text, and a name cleaned as a person's lists keep
// it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// Removes every Unicode white-space character at both ends (UTF-8).
std::string_view trim_unicode(std::string_view text);

// A name as it is kept: white space trimmed off both ends, every control character (U+0000 to
// U+001F, U+007F to U+009F) dropped, the first `most` characters of the rest.
std::string clean_name(std::string_view name, std::size_t most);

}  // namespace tavrin
