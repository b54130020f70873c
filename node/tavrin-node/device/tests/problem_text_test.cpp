// Problem texts lose user names, e-mail addresses, IP addresses and keys before they are stored or
// sent.
#include <gtest/gtest.h>

#include <string>

#include "tavrin/device/report_setting.hpp"

namespace tavrin::device {
namespace {

TEST(ProblemText, ScrubsUserFoldersMailAddressesAndKeys) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Only the folder name after a marker is replaced, so the rest of the path stays useful. An
  // address needs exactly four parts of at most 255 and keeps its port. A mail address needs a dot
  // somewhere, which is why a@b stays. A long run counts as a key only with both a letter and a
  // digit, so the 35 digits and the long word stay.
  const Case cases[] = {
      {"open /home/dan/m.gguf for dan@example.org via 10.1.2.3:7700 failed",
       "open /home/\u2026/m.gguf for [email] via [ip]:7700 failed"},
      {"C:\\Users\\bob\\AppData\\x", "C:\\Users\\\u2026\\AppData\\x"},
      {"/Users/carol/models /data/user/0/app/files",
       "/Users/\u2026/models /data/user/\u2026/app/files"},
      {"/home/alice", "/home/\u2026"},
      {"/home/a/home/b", "/home/\u2026/home/b"},  // only the marker's first occurrence in a word
      {"peer 10.0.0.1, then 10.0.0.2.", "peer [ip], then [ip]."},
      {"(192.168.1.20:80)", "([ip]:80)"},
      {"version 1.2.3 256.1.1.1 1.2.3.4.5 1.2.3.x", "version 1.2.3 256.1.1.1 1.2.3.4.5 1.2.3.x"},
      {"two  blanks ", "two  blanks "},
      {"a@b no-dot x.y@z", "a@b no-dot [email]"},
      // Keys and tokens: 32 or more key characters with a letter and a digit.
      {"key tK9vQ2xL7mP4rS8wZ1aB6cD3eF5gH0jN2kM4nX7yU9o refused", "key [secret] refused"},
      {"Bearer=abc-DEF_0123456789abcdef0123456789ab;", "Bearer=[secret];"},
      {"/updates/1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988.partial",
       "/updates/[secret].partial"},
      {"x0123456789abcdef0123456789abcd", "x0123456789abcdef0123456789abcd"},  // 31 characters
      {"internationalization_and_localization_settings",
       "internationalization_and_localization_settings"},
      {"01234567890123456789012345678901234", "01234567890123456789012345678901234"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_problem_text(c.text), c.want) << c.text;
}

TEST(ProblemText, KeepsTheFirst500Characters) {
  // The 600 letters contain no digit, so they are not taken for a key and only the limit applies.
  EXPECT_EQ(scrub_problem_text(std::string(600, 'a')), std::string(500, 'a'));
  std::string accented;
  // Each of these characters is two bytes in UTF-8. A limit counted in bytes would keep 250 of
  // them instead of 500.
  for (int i = 0; i < 600; ++i) accented += "\u00e9";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "\u00e9";
  EXPECT_EQ(scrub_problem_text(accented), want);  // characters, not bytes
}

TEST(ProblemText, LineHasItsKeysInOrderAndItsMessageScrubbed) {
  // The time is passed in, so the line is the same on every run and can be compared as a whole.
  EXPECT_EQ(
      problem_line("cannot read /home/eve/x at 10.0.0.9:1", "linux", 1'700'000'060),
      R"({"at":1700000060,"kind":"panic","message":"cannot read /home/…/x at [ip]:1","platform":"linux","version":"0.1.0"})");
}

}  // namespace
}  // namespace tavrin::device
