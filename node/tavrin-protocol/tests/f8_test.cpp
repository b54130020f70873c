#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tavrin/protocol/f8.hpp"

using namespace tavrin::protocol;

namespace {

float scale_of(const std::vector<std::uint8_t>& payload, std::size_t row) {
  float s;
  std::memcpy(&s, payload.data() + 4 * row, 4);
  return s;
}

// The element rule as written: logarithm, floor and power of two, single-precision arithmetic.
std::uint8_t reference_code(float v) {
  const std::uint8_t s = std::signbit(v) ? 0x80 : 0;
  const float a = std::fabs(v);
  if (std::isnan(v) || std::isinf(v) || a >= 448.0f) return s | 0x7E;
  if (a < 0.015625f) {
    const float q = std::nearbyint(a * 512.0f);
    return s | static_cast<std::uint8_t>(q > 8 ? 8 : q);
  }
  int e = static_cast<int>(std::floor(static_cast<float>(std::log2(static_cast<double>(a)))));
  const float f = std::nearbyint((a / static_cast<float>(std::ldexp(1.0, e)) - 1.0f) * 8.0f);
  int m;
  if (f >= 8.0f) {
    m = 0;
    e += 1;
  } else {
    m = f < 0 ? 0 : static_cast<int>(f);
  }
  if (e > 8 || (e == 8 && m > 6)) return s | 0x7E;
  return s | static_cast<std::uint8_t>(m | ((e + 7) * 8));
}

}  // namespace

TEST(F8, ElementCodes) {
  struct Case {
    float v;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {0.001953125f, 0x01},   // 2^-9
      {0.0146484375f, 0x08},  // 7.5 x 2^-9 rounds to the even 8
      {0.0068359375f, 0x04},  // 3.5 x 2^-9 rounds to the even 4
      {1.0625f, 0x38},        // halfway between 1.0 and 1.125
      {1.1875f, 0x3A},        // halfway between 1.125 and 1.25
      {1.9375f, 0x40},        // rounds up into the next exponent
      {-1.0f, 0xB8},
      {448.0f, 0x7E},
      {-448.0f, 0xFE},
      {1e9f, 0x7E},
      {0.0f, 0x00},
      {-0.0f, 0x80},
      {std::numeric_limits<float>::infinity(), 0x7E},
      {-std::numeric_limits<float>::infinity(), 0xFE},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E},
      {-std::numeric_limits<float>::quiet_NaN(), 0xFE},
      {447.0f, 0x7E},  // nearest code is 448
      {0.5f, 0x30},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_e4m3(c.v), c.code) << c.v;
}

TEST(F8, ElementRuleMatchesItsDefinitionEverywhere) {
  // Every float with a magnitude below 512, on a stride that reaches every exponent and
  // includes the halfway points of the codes.
  for (std::uint32_t bits = 0; bits < 0x44000000u; bits += 0x3FF) {
    float v;
    std::memcpy(&v, &bits, 4);
    ASSERT_EQ(encode_e4m3(v), reference_code(v)) << v;
    ASSERT_EQ(encode_e4m3(-v), reference_code(-v)) << -v;
  }
  for (int code = 0; code < 256; ++code) {
    if ((code & 0x7F) == 0x7F) continue;
    ASSERT_EQ(encode_e4m3(decode_e4m3(static_cast<std::uint8_t>(code))), code) << code;
  }
}

TEST(F8, RowScalesAndLayout) {
  // Zeros: scale 1 and code 0; -0.0 keeps its sign.
  auto zeros = encode_f8_rows(std::vector<float>{0.0f, -0.0f}, 2);
  ASSERT_EQ(zeros.size(), 6u);
  EXPECT_EQ(scale_of(zeros, 0), 1.0f);
  EXPECT_EQ(zeros[4], 0x00);
  EXPECT_EQ(zeros[5], 0x80);

  const std::vector<float> row{448, -448, 1, 0};
  auto p = encode_f8_rows(row, 4);
  EXPECT_EQ(scale_of(p, 0), 1.0f);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 4, p.end()),
            (std::vector<std::uint8_t>{0x7E, 0xFE, 0x38, 0x00}));
  EXPECT_EQ(decode_f8_rows(p, 4), row);

  auto big = encode_f8_rows(std::vector<float>{896, 1}, 2);
  EXPECT_EQ(scale_of(big, 0), 2.0f);
  EXPECT_EQ(big[4], 0x7E);
  EXPECT_EQ(big[5], 0x30);

  // An infinite maximum gives scale 1; NaNs are skipped by the maximum and keep their sign bit.
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  auto special = encode_f8_rows(std::vector<float>{-inf, 500, 2, -nan}, 4);
  EXPECT_EQ(scale_of(special, 0), 1.0f);
  EXPECT_EQ(std::vector<std::uint8_t>(special.begin() + 4, special.end()),
            (std::vector<std::uint8_t>{0xFE, 0x7E, 0x40, 0xFE}));
  auto nans = encode_f8_rows(std::vector<float>{nan, nan}, 2);
  EXPECT_EQ(scale_of(nans, 0), 1.0f);

  // Two rows: both scales first, then the codes; a trailing partial row is dropped.
  std::vector<float> nine{1, 2, 3, 4, 10, 20, 30, 40, 99};
  auto two = encode_f8_rows(nine, 4);
  ASSERT_EQ(two.size(), 16u);
  EXPECT_EQ(scale_of(two, 0), 4.0f / 448.0f);
  EXPECT_EQ(scale_of(two, 1), 40.0f / 448.0f);
  EXPECT_EQ(two[8 + 3], 0x7E);  // each row's largest element codes as 448
  EXPECT_EQ(two[12 + 3], 0x7E);

  // Width 0 counts as 1.
  EXPECT_EQ(encode_f8_rows(std::vector<float>{1, 2, 3}, 0).size(), 15u);
}

TEST(F8, Decoding) {
  EXPECT_FALSE(decode_f8_rows(std::vector<std::uint8_t>(15), 4).has_value());
  EXPECT_FALSE(decode_f8_rows(std::vector<std::uint8_t>(8), 0).has_value());
  auto eight = decode_f8_rows(std::vector<std::uint8_t>(16), 4);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->size(), 8u);
  auto none = decode_f8_rows({}, 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // 0x7F and 0xFF decode to +-480 times the scale.
  std::vector<std::uint8_t> p{0, 0, 0, 0x40, 0x7F, 0xFF};  // scale 2.0
  auto v = decode_f8_rows(p, 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], 960.0f);
  EXPECT_EQ((*v)[1], -960.0f);

  // A row round-trips within the code's precision.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> row(4096);
  for (auto& x : row) x = dist(rng);
  auto back = decode_f8_rows(encode_f8_rows(row, 4096), 4096);
  ASSERT_TRUE(back.has_value());
  float top = 0;
  for (float x : row) top = std::max(top, std::fabs(x));
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Relative error of E4M3 is at most 1/16; subnormals are within half of 2^-9 times the scale.
    EXPECT_NEAR((*back)[i], row[i], std::fabs(row[i]) / 16 + top / 448 / 1024 + 1e-7f) << i;
  }
}
