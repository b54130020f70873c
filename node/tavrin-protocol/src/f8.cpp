/*
 * Packs rows of floats into one byte per value plus one float scale per row, and unpacks them
 * again. Encoding divides a row by its scale, which brings the largest magnitude of a finite,
 * non-zero row to 448, then rounds each quotient to a sign, 4 exponent bits and 3 mantissa bits.
 * Decoding looks each byte up in a table and multiplies by the row's scale. All scales precede all
 * codes in the payload, so both sides must use the same width.
 */
#include "tavrin/protocol/f8.hpp"

#include <boost/endian/conversion.hpp>

#include <array>
#include <cmath>
#include <cstring>

namespace tavrin::protocol {
namespace {

constexpr float kMax = 448.0f;
constexpr float kSmallestNormal = 0.015625f;  // 2^-6

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Exponent field 0 counts multiples of 2^-9; the others have an implied leading 1 and a bias of 7,
// so code 0x38 is 1.0.
struct Table {
  std::array<float, 256> value{};
  Table() {
    for (int c = 0; c < 256; ++c) {
      const int e = (c >> 3) & 15, m = c & 7;
      const float mag = e == 0 ? std::ldexp(static_cast<float>(m), -9)
                               : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
      value[c] = (c & 0x80) ? -mag : mag;
    }
  }
};
const Table kTable;

}  // namespace

std::uint8_t encode_e4m3(float v) {
  const std::uint32_t bits = bits_of(v);
  const std::uint8_t sign = (bits >> 24) & 0x80;
  const std::uint32_t abs_bits = bits & 0x7FFFFFFF;
  float a;
  std::memcpy(&a, &abs_bits, 4);
  if (!(a < kMax)) return sign | 0x7E;  // NaN, infinities and saturation
  if (a < kSmallestNormal) {
    // Subnormal codes: multiples of 2^-9; 8 of them is the smallest normal code.
    const auto q = static_cast<std::uint32_t>(std::nearbyint(a * 512.0f));
    return sign | static_cast<std::uint8_t>(q > 8 ? 8 : q);
  }
  // Round the 23-bit mantissa to 3 bits, ties to even; a carry moves into the exponent.
  const std::uint32_t rounded = abs_bits + 0x7FFFF + ((abs_bits >> 20) & 1);
  // A tie such as 1.0625 stays at the even mantissa and gives 1.0, while 1.1875 goes up to 1.25.
  const int e = static_cast<int>(rounded >> 23) - 127;
  const std::uint32_t m = (rounded >> 20) & 7;
  if (e > 8 || (e == 8 && m > 6)) return sign | 0x7E;
  return sign | static_cast<std::uint8_t>(((e + 7) << 3) | m);
}

float decode_e4m3(std::uint8_t code) { return kTable.value[code]; }

std::vector<std::uint8_t> encode_f8_rows(std::span<const float> values, std::size_t width) {
  const std::size_t d = width == 0 ? 1 : width;
  const std::size_t rows = values.size() / d;
  std::vector<std::uint8_t> out(rows * (d + 4));
  std::vector<float> scales(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * d;
    float top = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
      const float a = std::fabs(row[i]);
      top = a > top ? a : top;  // NaN never compares greater: skipped
    }
    // A row whose largest magnitude is 896 gets scale 2; an all-zero row takes 1, which avoids
    // dividing zero by zero.
    const float s = (top > 0.0f && std::isfinite(top)) ? top / kMax : 1.0f;
    scales[r] = s;
    boost::endian::store_little_u32(out.data() + 4 * r, bits_of(s));
  }
  std::uint8_t* codes = out.data() + 4 * rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * d;
    const float s = scales[r];
    for (std::size_t i = 0; i < d; ++i) codes[r * d + i] = encode_e4m3(row[i] / s);
  }
  return out;
}

std::optional<std::vector<float>> decode_f8_rows(std::span<const std::uint8_t> payload,
                                                 std::size_t width) {
  // At width 8 a row takes 12 bytes, so 24 bytes hold two rows, with the codes starting at offset
  // 8.
  if (width == 0 || payload.size() % (width + 4) != 0) return std::nullopt;
  const std::size_t rows = payload.size() / (width + 4);
  std::vector<float> out(rows * width);
  const std::uint8_t* codes = payload.data() + 4 * rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t b = boost::endian::load_little_u32(payload.data() + 4 * r);
    float s;
    std::memcpy(&s, &b, 4);
    for (std::size_t i = 0; i < width; ++i)
      out[r * width + i] = kTable.value[codes[r * width + i]] * s;
  }
  return out;
}

}  // namespace tavrin::protocol
