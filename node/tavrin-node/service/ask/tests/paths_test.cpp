// Several paths of one question: each path's question and head, and the vote over the answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/service/ask/compare.hpp"

using namespace tavrin;
using namespace tavrin::service::ask;

namespace {

NodeId id_of(std::uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

}  // namespace

// Answers agree when their comparison forms match, but the winner is returned as its path wrote
// it: "The answer is 12." and "12" both reduce to "12", and the first text is kept whole.
TEST(Vote, TheFirstOfTheLargestAgreement) {
  struct Case {
    std::vector<std::string> answers;
    std::string answer;
    std::uint32_t agreed;
  } cases[] = {
      {{"The answer is 12.", "12", "13"}, "The answer is 12.", 2},
      {{"yes", "no"}, "yes", 1},
      {{"a", "b", "b", "a"}, "a", 2},     // a tie: the earlier path wins
      {{"x 1", "y 2", "z 2"}, "y 2", 2},  // the largest group need not hold the first
      {{"Hello  World", "hello world\n\n", "bye"}, "Hello  World", 2},
      {{"only one"}, "only one", 1},
  };
  for (const auto& c : cases) {
    auto got = vote(c.answers);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->answer, c.answer);
    EXPECT_EQ(got->agreed, c.agreed) << c.answer;
  }
  // Without answers there is no winner, so a caller must check the result before reading it.
  EXPECT_FALSE(vote(std::vector<std::string>{}).has_value());
}

// Path i gets the seed plus i + 1 and head i modulo the number of heads: from seed 7 with two
// heads, path 2 gets seed 10 and the first head again.
TEST(PathRequest, EachPathItsSeedOnePathAndTheHeadsInTurn) {
  v1::AskRequest request;
  request.prompt = "why";
  request.seed = 7;
  request.paths = 3;
  request.temperature = 0;
  request.max_tokens = 64;
  request.stop = {"\n"};
  const std::vector<NodeId> heads{id_of(1), id_of(2)};
  struct Case {
    std::size_t i;
    std::uint64_t seed;
    NodeId head;
  } cases[] = {{0, 8, id_of(1)}, {1, 9, id_of(2)}, {2, 10, id_of(1)}};
  for (const auto& c : cases) {
    auto path = path_request(request, heads, 0.7f, c.i);
    EXPECT_EQ(path.head, c.head) << c.i;
    EXPECT_EQ(path.request.seed, c.seed);
    EXPECT_EQ(path.request.paths, 1u);
    EXPECT_EQ(path.request.temperature, 0.7f);
    auto rest = path.request;
    // Putting the three changed fields back lets one comparison cover the rest of the request.
    rest.seed = request.seed;
    rest.paths = request.paths;
    rest.temperature = request.temperature;
    EXPECT_EQ(rest, request) << "every other field is copied";
  }
  // For path 1 the largest seed plus 2 passes zero and gives 1.
  request.seed = UINT64_MAX;
  EXPECT_EQ(path_request(request, heads, 1, 1).request.seed, 1u) << "the seed wraps";
}
