#include "tavrin/common/base32.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Base32, KnownVectorsRoundTrip) {
  // RFC 4648 test vectors with their padding removed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(to_base32(as_bytes(plain)), coded);
    auto back = from_base32(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base32, StrictReadingRefuses) {
  // Symbols are looked at before the length; each reason names its zero-based position.
  const std::pair<std::string, std::string> cases[] = {
      {"MY======", "invalid symbol at 2"},
      {"MZ", "non-zero trailing bits at 1"},
      {"M", "invalid length at 0"},
      {"MZX", "invalid length at 2"},
      {"MZXW6Y", "invalid length at 5"},
      {"my", "invalid symbol at 0"},
      {"MZ XQ", "invalid symbol at 2"},
      {"MZ1Q", "invalid symbol at 2"},
      {"MZXR", "non-zero trailing bits at 3"},
      {"MZXW6YTB M", "invalid symbol at 8"},
  };
  for (const auto& [bad, reason] : cases) {
    auto r = from_base32(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, reason) << bad;
  }
}

}  // namespace
}  // namespace tavrin
