#pragma once
// Byte-to-text codings shared by every component.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);
// Accepts upper and lower case; nullopt on an odd length or a non-hex character.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);

// Standard base64 (RFC 4648 section 4) with padding, and the URL-safe alphabet without padding.
std::string to_base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<Bytes> from_base64(std::string_view text);
std::string to_base64url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<Bytes> from_base64url(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tavrin
