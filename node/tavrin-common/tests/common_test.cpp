// Byte codings, whole files, the log file named by the environment (setenv), UTF-8.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/log_file.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;

TEST(Encoding, HexRoundTripAndRefusals) {
  Bytes b{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "0001abff");
  EXPECT_EQ(from_hex("0001ABff"), b);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Encoding, Base64Vectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (auto& c : cases) {
    auto in = as_bytes(c.in);
    EXPECT_EQ(to_base64(in), c.std);
    EXPECT_EQ(to_base64url(in), c.url);
    EXPECT_EQ(from_base64(c.std), Bytes(in.begin(), in.end()));
    EXPECT_EQ(from_base64url(c.url), Bytes(in.begin(), in.end()));
  }
  EXPECT_FALSE(from_base64("Zg="));      // wrong length
  EXPECT_FALSE(from_base64("Zh=="));     // non-zero leftover bits
  EXPECT_FALSE(from_base64url("Z"));     // impossible length
  EXPECT_FALSE(from_base64url("Zg=="));  // padding is not part of the URL form
}

TEST(Files, WritersOfOneFileAtOnceEachWriteItWhole) {
  namespace fs = std::filesystem;
  test_support::TempFolder dir;
  const auto path = dir / "limits.json";
  constexpr std::size_t kBytes = 256 * 1024;
  std::atomic<int> failed{0}, mixed{0};
  auto writer = [&](char fill) {
    const std::string text(kBytes, fill);
    for (int i = 0; i < 40; ++i) {
      if (!write_file_atomic(path, text)) ++failed;
      const auto read = read_text_file(path, 2 * kBytes);
      if (!read || read->size() != kBytes ||
          read->find_first_not_of((*read)[0]) != std::string::npos)
        ++mixed;
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  namespace fs = std::filesystem;
  test_support::TempFolder dir;
  auto path = dir / "sub" / "key";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("first"), kOwnerOnly));
  ASSERT_TRUE(write_file_atomic(path, std::string_view("second"), kOwnerOnly));
  EXPECT_EQ(read_text_file(path, 100).value(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(read_file(path, 3));  // larger than allowed
  EXPECT_FALSE(read_file(dir / "missing", 100));
}

TEST(Files, OfWritersMakingOneNewFileAtOnceExactlyOneWinsAndItsBytesStay) {
  namespace fs = std::filesystem;
  test_support::TempFolder dir;
  auto path = dir / "key";
  constexpr int kWriters = 8;
  std::array<int, kWriters> made{};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      std::string text = "writer " + std::to_string(i);
      auto r = write_file_new(path, as_bytes(text), kOwnerOnly);
      made[static_cast<std::size_t>(i)] = r ? (*r ? 1 : 0) : -1;
    });
  for (auto& w : writers) w.join();
  ASSERT_EQ(std::count(made.begin(), made.end(), -1), 0);
  ASSERT_EQ(std::count(made.begin(), made.end(), 1), 1);
  auto winner = std::find(made.begin(), made.end(), 1) - made.begin();
  EXPECT_EQ(read_text_file(path, 100).value(), "writer " + std::to_string(winner));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}),
            1);  // no side file left
  EXPECT_EQ(write_file_new(path, as_bytes(std::string_view("late")), kOwnerOnly).value(), false);
  EXPECT_EQ(read_text_file(path, 100).value(), "writer " + std::to_string(winner));
}

TEST(Files, TrimmedSmallFilesAndTheLogFile) {
  test_support::TempFolder dir;
  std::ofstream(dir / "capacity") << "87\n";
  EXPECT_EQ(read_trimmed_file(dir.path, "capacity"), "87");
  EXPECT_FALSE(read_trimmed_file(dir.path, "missing"));
  // The log file is a regular file: neither a folder nor a link to a file.
  std::filesystem::create_symlink(dir / "capacity", dir / "link");
  for (auto not_a_file : {dir.path, dir / "link", dir / "missing"}) {
    ::setenv("TAVRIN_LOG", not_a_file.c_str(), 1);
    EXPECT_FALSE(log_file_path()) << not_a_file;
  }
  ::setenv("TAVRIN_LOG", (dir / "capacity").c_str(), 1);
  EXPECT_EQ(log_file_path(), dir / "capacity");
  ::unsetenv("TAVRIN_LOG");
}

namespace tavrin {
namespace {

TEST(Utf8, FirstCharactersCountScalarValuesAndStrayBytesAsOneEach) {
  struct Case {
    std::string text;
    std::size_t most;
    std::string first;
  };
  const Case cases[] = {
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"\x80\x80z", 2, "\x80\x80"},  // a byte that starts no sequence is a character of its own
  };
  for (const auto& c : cases) EXPECT_EQ(first_characters(c.text, c.most), c.first) << c.text;
}

TEST(Utf8, CompletePrefixStopsBeforeAnUnfinishedSequence) {
  struct Case {
    std::string text;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},         // é whole
      {"a\xC3", 1},             // é cut after its lead byte
      {"a\xE2\x82", 1},         // € cut after two of three bytes
      {"a\xE2\x82\xAC", 4},     // € whole
      {"\xF0\x9F\x98", 0},      // an emoji cut after three of four bytes
      {"\xF0\x9F\x98\x80", 4},  // the emoji whole
      {"ab\x80", 3},            // a stray continuation byte is not held back
  };
  for (const auto& c : cases)
    EXPECT_EQ(complete_utf8_prefix(c.text), c.prefix) << testing::PrintToString(c.text);
  EXPECT_TRUE(is_valid_utf8("a\xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin
