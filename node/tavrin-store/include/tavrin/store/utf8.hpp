#pragma once
// UTF-8 checks for names read from files and tags.
#include <string>
#include <string_view>

namespace tavrin::store {

bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tavrin::store
