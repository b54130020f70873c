#include <gtest/gtest.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/protocol/signed_bytes.hpp"
#include "tavrin/v1/messages.hpp"

using namespace tavrin::protocol;

TEST(SignedBytes, PrefixesAndLayout) {
  // A default receipt encodes to nothing: its signed text is the prefix alone.
  const auto empty_receipt = tavrin::v1::WorkReceipt{}.encode_to_bytes();
  const auto r = receipt_signed_bytes(empty_receipt);
  EXPECT_EQ(std::string(r.begin(), r.end()), "tavrin receipt v1");
  EXPECT_EQ(r.size(), 17u);

  const auto g = gossip_signed_bytes(1, {});
  EXPECT_EQ(tavrin::to_hex(g),
            tavrin::to_hex(tavrin::as_bytes("tavrin/v1/gossip")) + "0100000000000000");
  const std::uint8_t payload[] = {0x1A, 0x00};
  const auto g2 = gossip_signed_bytes(-2, payload);
  EXPECT_EQ(tavrin::to_hex(g2).substr(32), "feffffffffffffff1a00");

  const std::uint8_t plan[] = {0x70, 0x01};
  const auto c = cluster_plan_signed_bytes(plan);
  EXPECT_EQ(std::string(c.begin(), c.end()), std::string("tavrin-cluster-plan-v1\n") + "\x70\x01");
}
