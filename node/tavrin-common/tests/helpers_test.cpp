#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavrin/common/helpers.hpp"
#include "tavrin/common/time.hpp"

using namespace tavrin;
using namespace std::chrono;

TEST(TimeBase, ClampsAndDays) {
  EXPECT_EQ(unix_ms_of(system_clock::time_point(seconds(-86400 * 365))), 0);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(milliseconds(1999))), 1999);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(nanoseconds(1'999'999'999))), 1999);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(86'400'000), 1);
  EXPECT_EQ(day_number(-86'400'000), -1);
}

TEST(Helpers, SecretTextAndNameRules) {
  auto s = new_secret_text();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 43u);
  EXPECT_EQ(s->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*s, *new_secret_text());

  struct Case { bool (*rule)(std::string_view); std::string text; bool ok; } cases[] = {
      {is_lower_name, "abc-12", true},     {is_lower_name, "Abc", false},
      {is_stream_name, "Cam-1", true},     {is_plain_name, "a.b_c-d", true},
      {is_plain_name, "a b", false},       {is_plain_name, std::string(65, 'a'), false},
      {is_plain_name, "", false},          {is_plain_name, "caf\xc3\xa9", false},
      {is_tool_server_name, "tavrin", false}, {is_tool_server_name, "Tavrin", true},
      {is_tool_server_name, "tavrin2", true}, {is_assistant_key, "sk-ant-" + std::string(33, 'x'), true},
      {is_assistant_key, "sk-ant-" + std::string(32, 'x'), false},
      {is_assistant_key, "sk-ant-" + std::string(32, 'x') + ".", false},
      {is_assistant_key, "sk-abc-" + std::string(33, 'x'), false},
  };
  for (auto& c : cases) EXPECT_EQ(c.rule(c.text), c.ok) << c.text;
}

TEST(Helpers, SameBytesContextAndFiles) {
  EXPECT_TRUE(same_bytes("", ""));
  EXPECT_FALSE(same_bytes("abc", "abd"));
  EXPECT_FALSE(same_bytes("abc", "abcd"));
  EXPECT_EQ(with_context("the tags of the model store", "bad tag"), "the tags of the model store: bad tag");

  auto dir = std::filesystem::temp_directory_path() / ("tavrin-helpers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "capacity") << "87\n";
  EXPECT_EQ(read_trimmed_file(dir, "capacity"), "87");
  EXPECT_FALSE(read_trimmed_file(dir, "missing"));
  ::setenv("TAVRIN_LOG", dir.c_str(), 1);
  EXPECT_FALSE(log_file_path());
  ::setenv("TAVRIN_LOG", (dir / "capacity").c_str(), 1);
  EXPECT_EQ(log_file_path(), dir / "capacity");
  ::unsetenv("TAVRIN_LOG");
  std::filesystem::remove_all(dir);
}

TEST(Helpers, AddressesAndFilters) {
  EXPECT_EQ(parse_socket_address("10.0.0.1:7700"), (SocketAddress{"10.0.0.1", false, 7700}));
  EXPECT_EQ(parse_socket_address("[::1]:80"), (SocketAddress{"::1", true, 80}));
  EXPECT_FALSE(parse_socket_address("10.0.0.1"));
  EXPECT_FALSE(parse_socket_address("host:80"));
  EXPECT_FALSE(parse_socket_address("1.2.3.4:65536"));
  for (const char* bad : {"::1:80", "[::1]80", "[1.2.3.4]:80", "1.2.3.4:", "1.2.3.4:+80"})
    EXPECT_EQ(parse_socket_address(bad).error().message, "invalid socket address syntax") << bad;
  EXPECT_FALSE(is_specified_address(*parse_socket_address("0.0.0.0:1")));
  EXPECT_FALSE(is_specified_address(*parse_socket_address("[::]:1")));
  EXPECT_TRUE(is_specified_address(*parse_socket_address("127.0.0.1:1")));

  auto now = steady_clock::now();
  std::map<int, steady_clock::time_point> seen = {{1, now - seconds(15)}, {2, now - seconds(16)}};
  EXPECT_FALSE(quiet_for_15_s(seen, 1, now));
  EXPECT_TRUE(quiet_for_15_s(seen, 2, now));
  EXPECT_TRUE(quiet_for_15_s(seen, 3, now));
  EXPECT_TRUE(none_of_two(1, 2, std::optional<int>(3)));
  EXPECT_FALSE(none_of_two(3, 2, std::optional<int>(3)));
  EXPECT_TRUE(not_in_set(std::set<int>{1}, 2));
}
