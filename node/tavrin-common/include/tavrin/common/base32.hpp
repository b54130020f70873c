#pragma once
// Base32 with the RFC 4648 alphabet ("A".."Z", "2".."7"), 5 bits per character, most significant
// bit first, and never any "=" padding: the text ends with the last character that carries data.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin {

// Upper-case text of ceil(8n / 5) characters; the unused low bits of the last character are zero.
std::string to_base32(std::span<const std::uint8_t> bytes);

// Strict reading: only upper-case alphabet characters, no padding, no white space, a length that
// a padless text can have (not 1, 3 or 6 modulo 8), and zero bits in the unused part of the last
// character. Anything else is refused with a reason and the zero-based position it concerns:
// "invalid symbol at N" (that character), "invalid length at N" (the length less one),
// "non-zero trailing bits at N" (the last character); symbols are checked first.
[[nodiscard]] Result<Bytes> from_base32(std::string_view text);

}  // namespace tavrin
