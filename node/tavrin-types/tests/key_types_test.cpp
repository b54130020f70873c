// The texts of the three public-key types: the same hexadecimal form for each, and the short forms
// that log lines show.
#include <gtest/gtest.h>

#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/types/public_key.hpp"

using namespace tavrin;

TEST(KeyTypes, TextsAreLowerCaseHexOfTheBytes) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xf0 + i * 7);
  const std::string hex = "f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9";
  EXPECT_EQ(NodeId{bytes}.text(), hex);
  EXPECT_EQ(ClusterId{bytes}.text(), hex);
  EXPECT_EQ(PublicKey{bytes}.text(), hex);
  EXPECT_EQ(NodeId{bytes}.short_text(), "f0f7fe050c");
  EXPECT_EQ(ClusterId{bytes}.debug_text(), "ClusterId(f0f7fe050c)");

  // Ordered byte by byte, unsigned: 0x80 sorts after 0x7f.
  ClusterId low, high;
  low.bytes[0] = 0x7f;
  high.bytes[0] = 0x80;
  EXPECT_LT(low, high);
}
