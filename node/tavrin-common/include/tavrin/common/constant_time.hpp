#pragma once
// Comparing secrets (tokens, keys, proofs) in constant time, so that the time a check takes tells
// nothing of where a guess goes wrong.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin {

// Equal length and bytes; the time taken does not depend on where the first difference lies.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace tavrin
