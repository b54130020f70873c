// The engine protocol's byte layout: frame heads, element codes and payload fields.
#include <gtest/gtest.h>

#include <vector>

#include "tavrin/engine_protocol/payload.hpp"
#include "tavrin/engine_protocol/protocol.hpp"

using namespace tavrin::engine_protocol;
using tavrin::ElementType;

TEST(FrameHead, LittleEndianLengthCodeAndReserved) {
  std::uint8_t head[kFrameHeaderSize];
  write_frame_head(head, 0x010203, 0x0A0B);
  // The length counts the code and reserved fields too: 0x010203 + 4 = 0x010207, stored as 07 02
  // 01 00.
  const std::vector<std::uint8_t> want{0x07, 0x02, 0x01, 0x00, 0x0B, 0x0A, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + sizeof head), want);
  const FrameHead back = read_frame_head(head);
  EXPECT_TRUE(back.well_formed());
  EXPECT_EQ(back.payload_size(), 0x010203u);
  EXPECT_EQ(back.code, 0x0A0B);

  // A length of 3 can't cover the code and reserved fields, and payload_size() would wrap to
  // 0xFFFFFFFF, so well_formed() has to be asked first.
  const std::uint8_t three[kFrameHeaderSize] = {3, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(read_frame_head(three).well_formed());
}

TEST(ElementCodes, OneAboveTheElementTypeAndTokensAtZero) {
  struct Case {
    ElementType type;
    std::uint8_t code;
    // Having a code doesn't mean Hidden states may use it: F8E4M3 and I8 have one, yet
    // engine_carries() refuses them.
    bool carried;
  } cases[] = {
      {ElementType::F32, 1, true},     {ElementType::F16, 2, true}, {ElementType::Bf16, 3, true},
      {ElementType::F8E4M3, 4, false}, {ElementType::I8, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(element_code(c.type), c.code);
    EXPECT_EQ(element_of_code(c.code), c.type);
    EXPECT_EQ(engine_carries(c.type), c.carried);
  }
  EXPECT_EQ(element_of_code(kTokenIds), std::nullopt);
  // 6 - 1 = 5 is the first number past the last element type, I8 at 4.
  EXPECT_EQ(element_of_code(6), std::nullopt);
  EXPECT_EQ(element_of_code(255), std::nullopt);
}

TEST(Payload, FieldsRoundTripLittleEndianAndShortReadsStick) {
  PayloadWriter w;
  w.u8(0xAB)
      .u16(0x0102)
      .u32(0x03040506)
      .i32(-2)
      .u64(0x0708090A0B0C0D0Eull)
      .f32(1.5f)
      .f64(-0.25)
      .str("hé");
  // A view into the writer's own vector: w must outlive it, and a further append could reallocate
  // the bytes under it.
  const auto bytes = w.span();
  ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 4 + 8 + 4 + 8 + 4 + 3);
  // Fields are packed without padding, so u16 starts at 1, u32 at 3 and i32 at 7, where -2
  // (0xFFFFFFFE) shows FE first.
  EXPECT_EQ(bytes[1], 0x02);  // low byte first
  EXPECT_EQ(bytes[3], 0x06);
  EXPECT_EQ(bytes[7], 0xFE);

  PayloadReader r(bytes);
  // The payload carries no type tags, so reads must repeat the order and widths of the writes.
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x03040506u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.u64(), 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.f64(), -0.25);
  EXPECT_EQ(r.str(), "hé");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());

  // A string whose length runs past the end is refused, and the reader stays refused.
  const std::vector<std::uint8_t> cut{5, 0, 0, 0, 'a', 'b'};
  PayloadReader s(cut);
  // The length 5 is read, but only 2 bytes are left, so str() returns before moving past them.
  EXPECT_EQ(s.str(), "");
  EXPECT_FALSE(s.ok());
  (void)s.u8();
  // That u8 had a byte to read and succeeded, but a good read never sets ok_ back to true.
  EXPECT_FALSE(s.ok());

  // Writing into a caller's buffer appends to what is there.
  std::vector<std::uint8_t> out{9};
  PayloadWriter(out).u16(1);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 1, 0}));
}
