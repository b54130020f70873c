/*
 * Checks the exact bytes that get signed for changes, spent lists and approvals, and the time put
 * into them. A signature holds only for the very bytes it was made over, so the texts are compared
 * literally.
 */
#include <gtest/gtest.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/transport/signed.hpp"

namespace tavrin::consensus::transport {
namespace {

using namespace consensus::state;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SignedTexts, BodiesAndSignatures) {
  auto key = SigningKey::from_seed(std::array<std::uint8_t, 32>{1, 2, 3});
  auto begin = sign_change(key, 5, change::Begin{}, 7);
  const auto& e = std::get<command::Signed>(begin.v);
  EXPECT_EQ(text_of(e.body), R"([5,"Begin",7])");
  // The signer is written as 64 lowercase hex digits, whereas the signature below is 64 raw bytes.
  EXPECT_EQ(e.by.size(), 64u);
  EXPECT_EQ(e.by.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e.signature.size(), 64u);
  EXPECT_TRUE(verify_signed_text(e.by, kChangePrefix, e.body, e.signature));
  // The first line is always part of what is signed.
  auto body_only = key.sign(e.body);
  EXPECT_FALSE(verify_signed_text(e.by, kChangePrefix, e.body, body_only));

  auto spent = sign_spent(key, 1, {});
  EXPECT_EQ(text_of(std::get<command::Spent>(spent.v).body), "[1,[]]");
  EXPECT_TRUE(verify_signed_text(key.id(), kSpentPrefix, std::get<command::Spent>(spent.v).body,
                                 std::get<command::Spent>(spent.v).signature));

  EXPECT_EQ(text_of(approval_text(change::MeasureAll{}, 9)),
            "tavrin-approval-v1\n[\"MeasureAll\",9]");
  // The minus sign has to survive into the signed text.
  EXPECT_EQ(text_of(approval_text(change::MeasureAll{}, -9)),
            "tavrin-approval-v1\n[\"MeasureAll\",-9]");
  EXPECT_EQ(approval_text(change::MeasureAll{}, 9), approval_text(change::MeasureAll{}, 9));

  // A nested change is written without white space.
  Change inner = change::SetRelays{{"https://r.example"}};
  // The 64 bytes of value 1 only fill the place of a signature; just the form of the body is
  // looked at here.
  auto approved = sign_change(key, 0, make_approved(inner, key.id(), 9, Bytes(64, 1)), 1);
  EXPECT_EQ(text_of(std::get<command::Signed>(approved.v).body).find_first_of(" \n\t"),
            std::string::npos);
}

TEST(SignedTexts, SigningTime) {
  using namespace std::chrono;
  // 7 ms and 999 µs are 7,999,000 ns, which divided by 1,000,000 gives 7; rounding would give 8.
  EXPECT_EQ(signing_time_ms(system_clock::time_point(milliseconds(7)) + microseconds(999)), 7);
  // A time before the epoch is clamped to 0 instead of going negative.
  EXPECT_EQ(signing_time_ms(system_clock::time_point(-milliseconds(5))), 0);
  auto key = SigningKey::from_seed(std::array<std::uint8_t, 32>{4});
  auto body =
      text_of(std::get<command::Signed>(sign_change_now(key, 3, change::StopUpdate{}).v).body);
  EXPECT_TRUE(body.starts_with(R"([3,"StopUpdate",)")) << body;
  // The time is the last element, so stoll starts after the last comma and stops at the closing
  // bracket.
  auto at = std::stoll(body.substr(body.rfind(',') + 1));
  EXPECT_GT(at, 1'600'000'000'000);  // a present-day clock, in milliseconds
}

}  // namespace
}  // namespace tavrin::consensus::transport
