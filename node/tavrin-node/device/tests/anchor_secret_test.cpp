// The anchor's secret: made once, read back, never overwritten.
#include "tavrin/device/anchor_secret.hpp"

#include <gtest/gtest.h>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::device;
namespace fs = std::filesystem;

TEST(AnchorSecret, MadeOnceAndReadBack) {
  test_support::TempFolder dir;
  auto first = anchor_secret(dir.path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text_file(dir / "anchor.secret", 1024), *first);  // nothing but the digits
  EXPECT_EQ(fs::status(dir / "anchor.secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(anchor_secret(dir.path), first);

  // Another folder has another secret.
  test_support::TempFolder other;
  EXPECT_NE(anchor_secret(other.path), first);
}

TEST(AnchorSecret, LineBreakTrimmedAndNothingOverwritten) {
  test_support::TempFolder dir;
  const std::string secret(64, 'a');
  ASSERT_TRUE(write_file_atomic(dir / "anchor.secret", secret + "\n"));
  EXPECT_EQ(anchor_secret(dir.path), secret);

  // An existing file that cannot be read (here a folder of that name) is an error, and stays.
  test_support::TempFolder blocked;
  fs::create_directory(blocked / "anchor.secret");
  auto refused = anchor_secret(blocked.path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("anchor.secret"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(fs::is_directory(blocked / "anchor.secret"));

  // An empty file holds no secret: refused, never replaced by a new one.
  test_support::TempFolder empty;
  ASSERT_TRUE(write_file_atomic(empty / "anchor.secret", std::string_view("\n")));
  EXPECT_FALSE(anchor_secret(empty.path).has_value());
  EXPECT_EQ(read_text_file(empty / "anchor.secret", 1024), "\n");
}
