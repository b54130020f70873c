/*
 * Checks the 32-byte frame header: building it, writing it, parsing it back, and the rule that
 * derives the payload length from dtype, flags, token count and width. The refusal tests start
 * from one valid header, change chosen bytes and compare the exact error text. Where a case breaks
 * two rules at once, the expected text fixes which check comes first, so reordering the parser's
 * checks shows up here.
 */
#include <gtest/gtest.h>

#include <boost/endian/conversion.hpp>
#include <functional>
#include <vector>

#include "tavrin/protocol/frame.hpp"

using namespace tavrin::protocol;

namespace {

// One token of width 16 in F32 gives a payload length of 64, which sits in the low byte at offset
// 28. Cases that change the size or the flags have to account for that value.
std::array<std::uint8_t, 32> valid_header() {
  return write_frame_header(*new_frame_header(DType::F32, 0, 7, 0, 0, 1, 16));
}

}  // namespace

TEST(FrameHeader, WriteAndParseRoundTrip) {
  auto h = new_frame_header(DType::F8E4M3, tavrin::FLAG_LAST_CHUNK | tavrin::FLAG_KEEP,
                            0x1122334455667788ull, 9, 300, 2, 4096);
  ASSERT_TRUE(h.has_value());
  // Two rows, each a four-byte scale and 4096 one-byte codes: 2 x 4100 = 8200.
  EXPECT_EQ(h->payload_len, 8200u);
  const auto bytes = write_frame_header(*h);
  EXPECT_EQ(bytes[0], 'T');
  EXPECT_EQ(bytes[3], '1');
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 3);
  EXPECT_EQ(bytes[8], 0x88);  // little-endian request id
  auto back = parse_frame_header(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *h);

  // Bytes beyond the first 32 are not looked at.
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  // The extra bytes are 0xFF, so a parser that read them as part of the header would be likely to
  // refuse.
  longer.resize(40, 0xFF);
  EXPECT_TRUE(parse_frame_header(longer).has_value());
}

// The flags are tried in a fixed order: 0x100 gives 0, else 0x010 gives four bytes per token, else
// 0x200 gives 8 here; without them the dtype decides. For example, 0x210 with 3 tokens gives 12,
// not 8.
TEST(FrameHeader, PayloadLengthRule) {
  struct Case {
    DType dtype;
    std::uint16_t flags, tokens, dim;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {DType::F16, 0x018, 5, 999, 20},  // token frame: 4 per token, any dtype and width
      {DType::F32, 0x200, 3, 8, 8},     // control frame
      {DType::F32, 0x100, 3, 8, 0},     // header only
      {DType::F32, 0x110, 3, 8, 0},     // header only wins over tokens
      {DType::F32, 0x300, 3, 8, 0},     // and over control
      {DType::F32, 0x210, 3, 8, 12},    // tokens win over control
      {DType::F8E4M3, 0, 2, 4096, 8200},
      {DType::I8, 0, 2, 4096, 8200},
      {DType::F32, 0, 1, 16, 64},
      {DType::F32, 0x028, 1, 16, 64},  // check flags do not change the length
      {DType::F16, 0, 3, 8, 48},
      {DType::Bf16, 0, 3, 8, 48},
      {static_cast<DType>(9), 0, 1, 2, 8},  // any other dtype counts as f32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_payload_len(c.dtype, c.flags, c.tokens, c.dim), c.want)
        << int(c.dtype) << " " << c.flags << " " << c.tokens << "x" << c.dim;
  }
}

TEST(FrameHeader, NewHeaderRefusals) {
  auto empty = new_frame_header(DType::F32, 0, 1, 0, 0, 0, 16);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "token_count and hidden_dim must be at least 1");
  EXPECT_FALSE(new_frame_header(DType::F32, 0, 1, 0, 0, 4, 0).has_value());
  // The product 65535 x 65535 x 4 is 17179344900, past what 32 bits hold. The error reports the
  // largest 32-bit value as declared and the true length as expected, so the length has to be
  // computed in 64 bits.
  auto huge = new_frame_header(DType::F32, 0, 1, 0, 0, 65535, 65535);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, FrameError::Kind::PayloadMismatch);
  EXPECT_EQ(huge.error().declared, 4294967295u);
  EXPECT_EQ(huge.error().expected, 17179344900ull);
}

TEST(FrameHeader, ParseRefusalsInOrder) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* text;
  };
  // Header fields of two bytes are little-endian: flags at offset 6, token count at 24, width at
  // 26.
  auto set16 = [](std::vector<std::uint8_t>& b, int at, std::uint16_t v) {
    boost::endian::store_little_u16(b.data() + at, v);
  };
  // Cases with two faults pin the order: magic before version, dtype before flags, and the
  // zero-count check before the payload length.
  const std::vector<Case> cases = {
      {"31 bytes", [](auto& b) { b.resize(31); }, "frame header needs 32 bytes, got 31"},
      {"empty", [](auto& b) { b.clear(); }, "frame header needs 32 bytes, got 0"},
      {"bad magic and version",
       [](auto& b) {
         b[0] = 0;
         b[1] = 1;
         b[2] = 2;
         b[3] = 3;
         b[4] = 9;
       },
       "bad magic [00, 01, 02, 03]"},
      {"version 2", [](auto& b) { b[4] = 2; }, "unsupported frame version 2"},
      {"dtype 5 and flags 0x400",
       [&](auto& b) {
         b[5] = 5;
         set16(b, 6, 0x400);
       },
       "unknown dtype 5"},
      {"flags 0x400", [&](auto& b) { set16(b, 6, 0x400); }, "reserved flag bits set: 0x0400"},
      {"flags 0xffff", [&](auto& b) { set16(b, 6, 0xFFFF); }, "reserved flag bits set: 0xffff"},
      {"no tokens, wrong length too",
       [&](auto& b) {
         set16(b, 24, 0);
         b[28] = 1;
       },
       "token_count and hidden_dim must be at least 1"},
      {"no width", [&](auto& b) { set16(b, 26, 0); },
       "token_count and hidden_dim must be at least 1"},
      {"payload 100 for 96",
       [&](auto& b) {
         set16(b, 24, 1);
         set16(b, 26, 24);
         // Replaces the low byte of the old 64. One token of width 24 in F32 needs 24 x 4 = 96
         // bytes, so 100 is refused.
         b[28] = 100;
       },
       "payload_len is 100, expected 96"},
  };
  for (const auto& c : cases) {
    const auto base = valid_header();
    // Copied into a vector because some cases shorten the header, which the fixed array cannot do.
    std::vector<std::uint8_t> b(base.begin(), base.end());
    c.change(b);
    auto r = parse_frame_header(b.data(), b.size());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  EXPECT_EQ((FrameError{.kind = FrameError::Kind::PayloadMismatch, .declared = 10, .expected = 12})
                .debug_text(),
            "PayloadMismatch { declared: 10, expected: 12 }");
  EXPECT_EQ((FrameError{.kind = FrameError::Kind::BadMagic, .magic = {0, 1, 2, 255}}).debug_text(),
            "BadMagic([0, 1, 2, 255])");
  // Flags 0x3FF pass the flag check (header-only then fixes the length at 0).
  const auto base = valid_header();
  std::vector<std::uint8_t> b(base.begin(), base.end());
  set16(b, 6, 0x3FF);
  // With 0x100 among the flags the expected length is 0, so the 64 left from the valid header has
  // to go as well.
  b[28] = 0;
  EXPECT_TRUE(parse_frame_header(b).has_value());
  // An I8 frame passes the header checks.
  EXPECT_TRUE(parse_frame_header(write_frame_header(*new_frame_header(DType::I8, 0, 1, 0, 0, 2, 4)))
                  .has_value());
}
