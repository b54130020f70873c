#pragma once
// Small text helpers of the command line's value readers, shared with the command bodies.
#include <cstddef>
#include <string_view>

namespace tavrin::cli {

// Removes ASCII white space at both ends.
std::string_view trim(std::string_view text);
// Unicode code points of valid UTF-8 text.
std::size_t code_points(std::string_view text);

}  // namespace tavrin::cli
