#pragma once
// The form in which answers to the same question are compared: the last number in the text when
// it holds one, else its last non-blank line with its words joined by single blanks, lower-cased.
#include <string>
#include <string_view>

namespace tavrin::service::ask {

std::string comparison_form(std::string_view text);

}  // namespace tavrin::service::ask
