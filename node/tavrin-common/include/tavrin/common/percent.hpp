#pragma once
// Percent-escapes read back: a query value as a form writes it, and one segment of a request's
// path as the router matches it.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A query value as a form writes it: "+" is a space, "%" and two hexadecimal digits that byte; a
// "%" without them stays as it is. The bytes are given as they come (they may be no UTF-8).
std::string form_decoded(std::string_view text);

// The same, the bytes then read as UTF-8 with every invalid sequence replaced by U+FFFD: how the
// routes of the device's own page read the values of their queries.
std::string percent_decode(std::string_view text);

// One segment of a path (or the rest of one, slashes and all): "%" and two hexadecimal digits
// become that byte, "+" stays "+"; none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> path_segment_decoded(std::string_view segment);

}  // namespace tavrin
