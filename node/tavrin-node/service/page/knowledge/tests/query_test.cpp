// What the knowledge routes read of an address: the id's form, a form-decoded value, and the
// question and number of hits of a search.
#include <gtest/gtest.h>

#include "tavrin/common/percent.hpp"
#include "tavrin/service/page/knowledge/query.hpp"

namespace tavrin::service::page::knowledge {
namespace {

// Checks the three things taken from an address: form decoding, the search's question and hit
// count, and the id's form. Bad input is never an error in the first two: a broken escape stays as
// written, and an unreadable count falls back to 6.
TEST(KnowledgeQuery, PercentDecodingAsAFormWritesIt) {
  // Decoding is one pass: the plus out of "%2B" is not turned into a space, and in "%%41" the
  // first "%" stays while "%41" becomes "A". A byte that is not UTF-8, as from "%FF", becomes the
  // replacement character.
  const struct {
    const char* raw;
    std::string decoded;
  } cases[] = {
      {"what+is+%22it%22", "what is \"it\""},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"100%", "100%"},
      {"a%4", "a%4"},
      {"%zz%4g", "%zz%4g"},
      {"%2B+", "+ "},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(percent_decode(c.raw), c.decoded);
  }
}

TEST(KnowledgeQuery, TheQuestionAndTheNumberOfHits) {
  // A count that reads is held to 1 through 20, so the largest 64-bit number gives 20, while one
  // more overflows and gives 6. The last of a repeated key wins even when it is bad: "k=2&k=bad"
  // gives 6, not 2.
  const struct {
    std::optional<std::string_view> query;
    std::string question;
    std::uint64_t k;
  } cases[] = {
      {std::nullopt, "", 6},
      {"", "", 6},
      {"q=a+b&k=3", "a b", 3},
      {"k=0&q=x", "x", 1},
      {"k=25", "", 20},
      {"k=50", "", 20},
      {"k=+4", "", 4},
      {"k=-2", "", 6},
      {"k=word", "", 6},
      {"k=", "", 6},
      {"k=+", "", 6},
      {"k=3x", "", 6},
      {"k=18446744073709551615", "", 20},
      {"k=18446744073709551616", "", 6},
      {"q=first&q=second&k=2&k=9", "second", 9},
      {"k=2&k=bad", "", 6},
      {"other=1&qq=2&Q=3&q", "", 6},
      {"q=%20%20&k=1", "  ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query ? std::string(*c.query) : "no query");
    const SearchQuery q = search_query(c.query);
    EXPECT_EQ(q.question, c.question);
    EXPECT_EQ(q.k, c.k);
  }
}

TEST(KnowledgeQuery, TheIdForm) {
  EXPECT_TRUE(is_knowledge_id("kn-1700000000-000000001-0"));
  EXPECT_TRUE(is_knowledge_id(std::string(40, 'A')));
  // Forty characters pass and 41 do not; dots and slashes are refused because an id is used as a
  // folder name.
  for (const std::string& bad : {std::string(), std::string(41, 'a'), std::string("kn_1"),
                                 std::string("a.b"), std::string(".."), std::string("a/b")})
    EXPECT_FALSE(is_knowledge_id(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::service::page::knowledge
