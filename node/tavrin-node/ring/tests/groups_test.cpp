// The head's answers in groups: how many groups a ring's windows call for, which group an answer
// goes to as answers come and go, when a group's round moves on, and that the batcher never runs
// two groups' steps in one call.
#include <gtest/gtest.h>

#include "tavrin/ring/context.hpp"
#include "tavrin/ring/groups.hpp"

using namespace tavrin::ring;

namespace {

WindowSpec held(std::uint32_t begin, std::uint32_t end) {
  WindowSpec w;
  w.window = {begin, end};
  w.layer_count = 16;
  return w;
}

}  // namespace

TEST(AnswerGroups, StagesAreTheStretchesBetweenTheHeadsWindowsAndOne) {
  EXPECT_EQ(ring_stages({held(0, 17)}), 1u);
  EXPECT_EQ(ring_stages({held(0, 8), held(16, 17)}), 2u);
  EXPECT_EQ(ring_stages({held(16, 17), held(0, 2), held(4, 5)}), 3u);
  EXPECT_EQ(ring_stages({held(0, 8), held(8, 17)}), 1u);
  // The plan's count where it says one: a ring of three whose head holds 0:5 and the output head
  // shows only one stretch elsewhere; a plan never lowers what the windows show.
  EXPECT_EQ(ring_stages({held(0, 5), held(16, 17)}, 3), 3u);
  EXPECT_EQ(ring_stages({held(0, 5), held(16, 17)}, 0), 2u);
  EXPECT_EQ(ring_stages({held(16, 17), held(0, 2), held(4, 5)}, 1), 3u);
}

// Two groups: answers take turns into them, a group's round moves on once all of it arrived, and an
// answer that leaves lets its group go on without it.
TEST(AnswerGroups, AnswersFillTheGroupsInTurnAndARoundWaitsForAllOfItsGroup) {
  AnswerGroupsCore g(2);
  const auto one = g.arrive(1);
  EXPECT_EQ(one.group, 1u);
  EXPECT_EQ(g.round(1), one.round + 1) << "an answer alone goes on at once";
  EXPECT_EQ(g.arrive(2).group, 2u);
  const auto three = g.arrive(3);
  EXPECT_EQ(three.group, 1u);
  EXPECT_EQ(g.round(1), three.round) << "answer 1 has not its token back yet";
  EXPECT_EQ(g.arrive(1).group, 1u);
  EXPECT_EQ(g.round(1), three.round + 1);

  // Answer 3 arrives, then answer 1 leaves: the round goes on with 3 alone.
  const auto again = g.arrive(3);
  g.leave(1);
  EXPECT_EQ(g.round(1), again.round + 1);
  EXPECT_EQ(g.group_of(1), 0u);
  EXPECT_EQ(g.size(1), 1u);
}

// As answers leave, one whose group has two answers more than another's moves there when its
// token is back; a one-group head keeps every answer in its one group.
TEST(AnswerGroups, AnAnswerMovesToEvenTheGroups) {
  AnswerGroupsCore g(2);
  for (std::uint64_t r = 1; r <= 6; ++r) g.arrive(r);  // 1, 3, 5 in group 1; 2, 4, 6 in group 2
  EXPECT_EQ(g.size(1), 3u);
  EXPECT_EQ(g.size(2), 3u);
  g.leave(2);
  g.leave(4);
  const auto moved = g.arrive(5);
  EXPECT_EQ(moved.group, 2u);
  EXPECT_EQ(g.size(1), 2u);
  EXPECT_EQ(g.size(2), 2u);

  AnswerGroupsCore single(1);
  for (std::uint64_t r = 1; r <= 3; ++r) EXPECT_EQ(single.arrive(r).group, 1u);
}

TEST(AnswerGroups, TheBatcherRunsOneGroupACall) {
  const auto step = [](std::uint64_t request, std::uint32_t group, std::uint32_t tokens = 1) {
    BatchStep s;
    s.input = std::vector<std::int32_t>(tokens, 7);
    s.request = request;
    s.tokens = tokens;
    s.group = group;
    s.divisible = true;
    s.output = DType::F16;
    return s;
  };
  StepQueue queue;
  // Request 9's prompt runs its first piece alone; its rest goes with one group's steps, whose call
  // the other group's do not join.
  for (auto s : {step(9, 0, 80), step(1, 1), step(2, 2), step(3, 1), step(4, 2)})
    queue.push(std::move(s));
  std::vector<std::vector<std::uint64_t>> calls;
  while (!queue.empty()) {
    auto& call = calls.emplace_back();
    for (const auto& s : queue.take()) call.push_back(s.request);
  }
  const std::vector<std::vector<std::uint64_t>> want{{9}, {9, 1, 3}, {2, 4}};
  EXPECT_EQ(calls, want);
}
