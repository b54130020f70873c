// The heads of a plan, the choice between them, the count of questions out to each, and the
// speed of the rings headed here.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/ask/heads.hpp"
#include "tavrin/service/ask/speed.hpp"
#include "tavrin/test_support/plan_stage.hpp"

using namespace tavrin;
using namespace tavrin::service::ask;

namespace {

// The ids are random on each run, so no expected choice below can rest on the order of the ids
// themselves.
NodeId key_id() { return network::NodeKey::generate().id(); }

using test_support::wire;

// Stages and replicas keep the order given here, which the tests below rely on: the first stage's
// node comes first among the candidates, and ties go to the earlier one.
v1::PlacementPlan plan_of(std::vector<NodeId> stages, std::vector<NodeId> replicas,
                          std::uint32_t edge = 0) {
  v1::PlacementPlan plan;
  plan.edge = edge;
  for (const auto& s : stages) plan.stages.emplace_back().node = wire(s);
  for (const auto& r : replicas) plan.replicas.emplace_back().node = wire(r);
  return plan;
}

Bytes bytes_of(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// Indexing creates the entry when there is none, so a device counts as having no telemetry until
// this is first called for it.
void set_load(TelemetryMap& telemetry, const NodeId& id, float load) {
  telemetry.with([&](auto& t) { t[id].cpu_load = load; });
}

}  // namespace

// Replicas count as heads only beside a single stage. With stages a and b the plan runs across
// devices, and a alone is the candidate even though c and d are listed.
TEST(Heads, TheCandidatesOfAPlan) {
  const auto a = key_id(), b = key_id(), c = key_id(), d = key_id();
  EXPECT_TRUE(head_candidates(plan_of({a}, {b}, 3)).empty()) << "an edge device: no head to ask";
  EXPECT_EQ(head_candidates(plan_of({a, b}, {c, d})), std::vector<Bytes>{bytes_of(a)});
  EXPECT_EQ(head_candidates(plan_of({a}, {b, c})),
            (std::vector<Bytes>{bytes_of(a), bytes_of(b), bytes_of(c)}));
  EXPECT_TRUE(head_candidates(v1::PlacementPlan{}).empty());

  // A malformed replica keeps its place among the raw candidates, so positions still match the
  // plan, while plan_heads drops it and yields usable ids only.
  auto odd = plan_of({a}, {b, c});
  odd.replicas[0].node.reset();                         // no node: an empty id
  odd.replicas[1].node->ed25519_public_key.resize(31);  // not a node id
  EXPECT_EQ(head_candidates(odd).size(), 3u);
  EXPECT_TRUE(head_candidates(odd)[1].empty());
  EXPECT_EQ(plan_heads(odd), std::vector<NodeId>{a});
}

TEST(Heads, FewerQuestionsOutThenTheLowerLoadThenTheEarlier) {
  const auto first = key_id(), second = key_id(), third = key_id();
  const auto plan = plan_of({first}, {second, third});
  TelemetryMap telemetry{"telemetry"};
  AskingCounts asking{"asking"};
  EXPECT_EQ(choose_head(plan, telemetry, asking), first) << "nothing known: the stage's node";

  set_load(telemetry, first, 0.9f);
  set_load(telemetry, second, 0.2f);
  // The tokens are named so that they live to the end of the test: the counts stay at 1, 1 and 2.
  // An unnamed token would end at once and take its question back out of the count.
  auto one_first = begin_asking(asking, first);
  auto one_second = begin_asking(asking, second);
  auto two_third_a = begin_asking(asking, third);
  auto two_third_b = begin_asking(asking, third);
  EXPECT_EQ(choose_head(plan, telemetry, asking), second) << "same count: the lower load";
  set_load(telemetry, third, 0.0f);
  EXPECT_EQ(choose_head(plan, telemetry, asking), second)
      << "0.9 and 0.2 at one question beat 0.0 at two";
  {
    // This token lives for the inner block only. It lifts the second head to two questions, and
    // the check after the block shows the choice going back once it is gone.
    auto another_second = begin_asking(asking, second);
    EXPECT_EQ(choose_head(plan, telemetry, asking), first) << "0.9 at one beats 0.2 at two";
  }
  EXPECT_EQ(choose_head(plan, telemetry, asking), second);
  EXPECT_EQ(choose_head(plan_of({}, {}), telemetry, asking), std::nullopt);

  // The IEEE total order: negative first, then positive, a NaN after infinity; no telemetry
  // counts as the largest finite value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each pair is questions out, then load, and the smaller pair is the better head. The load
  // decides only between equal counts, so even a NaN at 0 questions comes before 0.0 at 1.
  EXPECT_TRUE(compare_heads({0, -1.0f}, {0, 0.5f}) < 0);
  EXPECT_TRUE(compare_heads({0, inf}, {0, nan}) < 0);
  EXPECT_TRUE(compare_heads({0, std::numeric_limits<float>::max()}, {0, inf}) < 0);
  EXPECT_TRUE(compare_heads({1, 0.5f}, {1, 0.5f}) == 0);
  EXPECT_TRUE(compare_heads({0, nan}, {1, 0.0f}) < 0);
  EXPECT_EQ(head_load(third, {}, {}).cpu_load, std::numeric_limits<float>::max());
}

TEST(Heads, TheAskingCountFollowsTheTokens) {
  AskingCounts asking{"asking"};
  const auto head = key_id();
  // A missing entry is told apart from a count of zero, since the last token to end must remove
  // the entry and not leave a 0 behind.
  auto count = [&] {
    return asking.with([&](const auto& a) -> std::optional<std::uint32_t> {
      auto it = a.find(head);
      if (it == a.end()) return std::nullopt;
      return it->second;
    });
  };
  {
    auto one = begin_asking(asking, head);
    auto two = begin_asking(asking, head);
    EXPECT_EQ(count(), 2u);
    auto moved = std::move(one);
    EXPECT_EQ(count(), 2u) << "a moved token counts once";
  }
  EXPECT_EQ(count(), std::nullopt) << "no questions out: no entry";
  {
    auto token = begin_asking(asking, head);
    // The token then ends with nothing to count down: it must neither fail nor bring the entry
    // back.
    asking.with([](auto& a) { a.clear(); });  // the entry went some other way
  }
  EXPECT_EQ(count(), std::nullopt);
}

// A sample is its time, its tokens and its milliseconds. The rate divides the summed tokens by the
// summed time, so two answers of 100 tokens in 2000 ms give 200 / 4 s = 50. With no time spent the
// rate is 0, not a division by zero, and the tokens still count.
TEST(RingSpeed, TheLastFiveMinutesOfAnswers) {
  const std::int64_t now = 1'000'000'000;
  struct Case {
    const char* name;
    std::deque<SpeedSample> samples;
    double rate, tokens;
  } cases[] = {
      {"no answers", {}, 0, 0},
      {"two answers", {{now - 10, 100, 2000}, {now, 100, 2000}}, 50, 200},
      {"exactly five minutes old counts", {{now - kSpeedWindowMs, 30, 1000}}, 30, 30},
      {"older does not", {{now - kSpeedWindowMs - 1, 30, 1000}, {now, 10, 1000}}, 10, 10},
      {"no time spent", {{now, 10, 0}}, 0, 10},
  };
  for (const auto& c : cases) {
    auto got = ring_speed(c.samples, now);
    EXPECT_DOUBLE_EQ(got.tokens_per_second, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(got.tokens, c.tokens) << c.name;
  }

  HeadTable table;
  table[4].waiting = 2;
  table[0].speed.with([&](auto& s) { s.push_back({now, 100, 2000}); });
  // Ring 4 was added first, yet the result runs by ring number. A ring without answers is listed
  // too, at speed 0 with its waiting count.
  EXPECT_EQ(head_speeds(table, now), (std::vector<HeadSpeed>{{50, 0, 0}, {0, 4, 2}}));

  // A new answer pushes out those older than the window; an answer takes at least 1 ms.
  std::deque<SpeedSample> kept{{now - kSpeedWindowMs - 5, 1, 1}, {now - kSpeedWindowMs, 2, 1}};
  // The sample 5 ms past the window goes, the one exactly at its edge stays, and the new answer's
  // 0 ms is stored as 1.
  record_answer(kept, {now, 7, 0});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().tokens, 2u);
  EXPECT_EQ(kept.back().tokens, 7u);
  EXPECT_EQ(kept.back().ms, 1u);
}

// Fewer waiting comes first, then the higher speed, then the lower ring number; each entry is
// speed, ring, waiting.
TEST(RingSpeed, TheRingToAsk) {
  struct Case {
    const char* name;
    std::vector<HeadSpeed> rings;
    std::optional<std::uint32_t> chosen;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"the faster", {{10, 1, 0}, {20, 2, 0}}, 2},
      {"equal speeds: the lower number", {{20, 3, 0}, {20, 2, 0}}, 2},
      {"fewer waiting beats faster", {{90, 1, 1}, {5, 2, 0}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_ring(c.rings), c.chosen) << c.name;
}
