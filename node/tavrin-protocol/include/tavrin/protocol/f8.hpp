#pragma once
// Rows of 32-bit floats as 8-bit floats (E4M3), each row scaled by its own 32-bit factor.
// A payload of R rows of width D is R x (D + 4) bytes: all R scales first (little-endian f32, in
// row order), then the R x D codes, row after row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::protocol {

// The code of one value already divided by its row's scale: nearest E4M3 value, ties to even,
// saturating at 448 (0x7E); NaN and infinities give 0x7E with their sign bit.
std::uint8_t encode_e4m3(float v);

// The magnitude-and-sign value of one code (0x7F is 480, never NaN).
float decode_e4m3(std::uint8_t code);

// Encodes the whole rows of `values` (width 0 counts as 1); values after the last whole row are
// dropped. Never fails.
std::vector<std::uint8_t> encode_f8_rows(std::span<const float> values, std::size_t width);

// Decodes a payload of whole rows; nothing when the width is 0 or the length is not a multiple of
// width + 4. An empty payload gives no values.
std::optional<std::vector<float>> decode_f8_rows(std::span<const std::uint8_t> payload,
                                                 std::size_t width);

}  // namespace tavrin::protocol
