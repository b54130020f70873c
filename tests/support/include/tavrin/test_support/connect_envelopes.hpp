#pragma once
// The envelopes of a Connect stream as a test writes and reads them on the wire: a flags byte, the
// payload's length big-endian in four bytes, the payload.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::test_support {

// One streamed message: flags 0, its length, the message.
std::string connect_envelope(std::string_view message);

// The whole envelopes at the front of `data`, as (flags, payload); a cut one at the end is left.
std::vector<std::pair<int, std::string>> connect_envelopes(const std::string& data);

}  // namespace tavrin::test_support
