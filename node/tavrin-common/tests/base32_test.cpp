#include "tavrin/common/base32.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Base32, KnownVectorsRoundTrip) {
  // RFC 4648 test vectors with their padding removed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "MY"},          {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(to_base32(as_bytes(plain)), coded);
    auto back = from_base32(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base32, StrictReadingRefuses) {
  for (const char* bad : {"MY======", "MZ", "M", "MZX", "MZXW6Y", "my", "MZ XQ", "MZ1Q", "MZXR"}) {
    EXPECT_FALSE(from_base32(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin
