// Secret texts, the rules for names, the constant-time comparison and error context.
#include <gtest/gtest.h>

#include "tavrin/common/constant_time.hpp"
#include "tavrin/common/error_context.hpp"
#include "tavrin/common/name_rules.hpp"
#include "tavrin/common/secret_text.hpp"

using namespace tavrin;

TEST(SecretText, FreshUnpaddedBase64url) {
  auto s = new_secret_text();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 43u);
  EXPECT_EQ(s->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*s, *new_secret_text());
}

TEST(NameRules, LengthsAndCharacters) {
  struct Case {
    bool (*rule)(std::string_view);
    std::string text;
    bool ok;
  } cases[] = {
      {is_lower_name, "abc-12", true},
      {is_lower_name, "Abc", false},
      {is_stream_name, "Cam-1", true},
      {is_plain_name, "a.b_c-d", true},
      {is_plain_name, "a b", false},
      {is_plain_name, std::string(65, 'a'), false},
      {is_plain_name, "", false},
      {is_plain_name, "caf\xc3\xa9", false},
      {is_tool_server_name, "tavrin", false},
      {is_tool_server_name, "Tavrin", true},
      {is_tool_server_name, "tavrin2", true},
      {is_assistant_key, "sk-ant-" + std::string(33, 'x'), true},
      {is_assistant_key, "sk-ant-" + std::string(32, 'x'), false},
      {is_assistant_key, "sk-ant-" + std::string(32, 'x') + ".", false},
      {is_assistant_key, "sk-abc-" + std::string(33, 'x'), false},
  };
  for (auto& c : cases) EXPECT_EQ(c.rule(c.text), c.ok) << c.text;
}

TEST(SameBytes, LengthAndEveryByteCount) {
  EXPECT_TRUE(same_bytes("", ""));
  EXPECT_FALSE(same_bytes("abc", "abd"));
  EXPECT_FALSE(same_bytes("abc", "abcd"));
}

TEST(ErrorContext, TextInFrontKindKept) {
  EXPECT_EQ(with_context("the tags of the model store", "bad tag"),
            "the tags of the model store: bad tag");
  Error e = with_context("reading", Error(ErrorKind::NotFound, "no such file"));
  EXPECT_EQ(e.message, "reading: no such file");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
}
