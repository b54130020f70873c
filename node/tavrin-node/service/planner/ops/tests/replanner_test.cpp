// The re-planner's decisions over a clock of its own: when a found placement is a suggestion, when
// a stored suggestion stays (and keeps its time) or is replaced, and when it is applied.
#include <gtest/gtest.h>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/planner/replanner.hpp"
#include "tavrin/test_support/plan_stage.hpp"

namespace tavrin::service::planner {
namespace {

using namespace std::chrono_literals;

// A new key is generated for each call, so ids differ from run to run and no test may depend on
// how they sort.
NodeId fresh_id() { return network::NodeKey::generate().id(); }

using test_support::wire;

// The GPU layers come before the disk bytes here, while the scheduler's PlannedStage lists them
// the other way round.
v1::Stage stage(const NodeId& id, std::uint32_t begin, std::uint32_t end,
                std::uint32_t gpu_layers = 0, std::uint64_t disk = 0) {
  v1::Stage s;
  s.node = wire(id);
  s.layer_begin = begin;
  s.layer_end = end;
  s.gpu_layers = gpu_layers;
  s.disk_bytes = disk;
  return s;
}

v1::PlacementPlan plan_of(std::vector<v1::Stage> stages) {
  v1::PlacementPlan p;
  p.stages = std::move(stages);
  return p;
}

// These ids are made once for the whole program. Suggestions built in separate calls therefore
// name the same nodes, and can compare equal.
const NodeId kA = fresh_id();
const NodeId kB = fresh_id();

// The split is the boundary between the two nodes: 3 gives layers 0 to 3 and 3 to 8, while 4 gives
// 0 to 4 and 4 to 8. Changing it alone yields another placement with the same figures.
v1::PlanSuggestion suggestion(float ms, float current_ms, std::uint32_t split = 3) {
  v1::PlanSuggestion s;
  s.plan = plan_of({stage(kA, 0, split), stage(kB, split, 8)});
  s.ms_per_token = ms;
  s.current_ms_per_token = current_ms;
  return s;
}

// One tick of the task: keep what the search found, then apply when ready (the apply succeeds).
struct Replanner {
  // Times in these tests are offsets from this point, so no real clock is read and nothing sleeps.
  ReplanClock::time_point start{};
  // No apply has happened yet, so the wait since the last one cannot hold back the first.
  ReplannerState state{start, std::nullopt};
  std::optional<v1::PlanSuggestion> slot;
  int applied = 0;
  bool changed = false;

  void tick(std::chrono::seconds at, std::optional<v1::PlanSuggestion> found, bool idle = true) {
    const auto now = start + at;
    // Keeping comes first, since it decides whether the stored suggestion and its time survive.
    // The readiness check then judges what is in the slot now, not what the search just returned.
    changed = keep_suggestion(slot, std::move(found), state, now);
    // The slot is tested first because the next operand dereferences it.
    if (slot && ready_to_apply(*slot, state, now, idle)) {
      ++applied;
      // A successful apply leaves two traces: the time from which the ten minutes count, and an
      // empty slot, so the next suggestion starts its own two minutes.
      state.last_applied = now;
      slot.reset();
    }
  }
};

// The rows pin both edges as inclusive: 80 ms against 100 ms is enough of a gain, and an age of
// exactly 120 s is enough stability. The 105 s row is the last tick before that.
TEST(Replanner, ASuggestionAFifthFasterIsAppliedOnceStableAndIdle) {
  struct Case {
    const char* what;
    float ms;
    bool idle;
    std::chrono::seconds until;  // ticks every 15 s from 0 up to this
    int applied;
  };
  const std::vector<Case> cases = {
      {"12% faster: shown, never applied", 88, true, 600s, 0},
      {"25% faster, before 120 s", 75, true, 105s, 0},
      {"25% faster, at 120 s", 75, true, 120s, 1},
      {"exactly 20% faster", 80, true, 120s, 1},
      {"30% faster with a question always in flight", 70, false, 900s, 0},
  };
  for (const auto& c : cases) {
    Replanner r;
    // The same suggestion is found at each tick, so its time stays at 0 s and its age equals the
    // tick's time.
    for (auto t = 0s; t <= c.until; t += 15s) r.tick(t, suggestion(c.ms, 100), c.idle);
    EXPECT_EQ(r.applied, c.applied) << c.what;
    if (c.applied == 0) {
      // A suggestion that is not applied must still be in the slot, where it can be shown.
      EXPECT_TRUE(r.slot.has_value()) << c.what;
    }
  }
}

TEST(Replanner, EstimatesWithinFivePercentKeepTheSuggestionsTime) {
  Replanner r;
  r.tick(0s, suggestion(75, 100));
  EXPECT_TRUE(r.changed);
  // 75 becomes 78. The difference of 3 is within 5% of the larger figure, which is 3.9.
  r.tick(60s, suggestion(75 * 1.04f, 100));  // 4%: the same suggestion
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.state.since, r.start);
  // 79.5 is within 5% of the 78 seen a moment ago but not of 75, where the difference is 4.5
  // against 3.975. That this counts as a change shows the slot still held the first figure, so
  // small steps cannot drift unnoticed.
  r.tick(90s, suggestion(75 * 1.06f, 100));  // 6% off the first: another one
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.state.since, r.start + 90s);
  // The suggested figure is unchanged here. 100 against 106 differs by 6, more than the 5.3
  // allowed, and that alone makes a new suggestion.
  r.tick(105s, suggestion(75 * 1.06f, 106));  // the running figure moved 6%
  EXPECT_TRUE(r.changed);
  // Both figures stay the same and just the boundary moves from layer 3 to 4.
  r.tick(120s, suggestion(75 * 1.06f, 106, 4));  // another placement
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.state.since, r.start + 120s);
  EXPECT_EQ(r.applied, 0);
  // Stable from 120 s on: applied at 240 s, not before.
  for (auto t = 135s; t < 240s; t += 15s) r.tick(t, suggestion(75 * 1.06f, 106, 4));
  EXPECT_EQ(r.applied, 0);
  // 79.5 against 106 is exactly three quarters, so the gain was large enough all along and the age
  // was what held it back.
  r.tick(240s, suggestion(75 * 1.06f, 106, 4));
  EXPECT_EQ(r.applied, 1);
}

TEST(Replanner, NothingFoundClearsTheSlot) {
  Replanner r;
  r.tick(0s, suggestion(88, 100));
  r.tick(15s, std::nullopt);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.slot.has_value());
  // Emptying the slot is a change too, and takes the time of that tick. Finding nothing again, as
  // below, leaves both the slot and the time alone.
  EXPECT_EQ(r.state.since, r.start + 15s);
  r.tick(30s, std::nullopt);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.state.since, r.start + 15s);
}

TEST(Replanner, AfterAnApplyTheNextNeedsItsOwnTwoMinutesAndTenSinceTheLast) {
  Replanner r;
  // The last tick of this loop, at 120 s, is the one that applies, so the slot is empty when the
  // loop ends.
  for (auto t = 0s; t <= 120s; t += 15s) r.tick(t, suggestion(75, 100));
  ASSERT_EQ(r.applied, 1);
  EXPECT_FALSE(r.slot.has_value());
  // A new one from 135 s: stable at 255 s, but the last apply (120 s) is not 600 s old until 720 s.
  for (auto t = 135s; t < 720s; t += 15s) r.tick(t, suggestion(70, 100));
  EXPECT_EQ(r.applied, 1);
  // Both waits must have passed. The suggestion is 585 s old by now, and the last apply exactly
  // 600 s.
  r.tick(720s, suggestion(70, 100));
  EXPECT_EQ(r.applied, 2);
}

TEST(Replanner, IdleWhenNoQuestionIsInFlight) {
  // With no counts at all the service is idle; a single node with a question in flight is enough
  // to make it busy.
  EXPECT_TRUE(service_idle({}));
  EXPECT_TRUE(service_idle({{kA, 0}, {kB, 0}}));
  EXPECT_FALSE(service_idle({{kA, 0}, {kB, 1}}));
}

TEST(JudgeSuggestion, BelowNineTenthsAndADifferentPlacement) {
  // The rows below differ from this plan in one respect at a time, so a field dropped from the
  // comparison makes its own row fail.
  const auto running = plan_of({stage(kA, 0, 3, 2, 10), stage(kB, 3, 8)});
  struct Case {
    const char* what;
    v1::PlacementPlan suggested;
    double seconds;
    bool suggested_one;
  };
  // The "at nine tenths" row multiplies by 0.9f widened to double, which is slightly less than
  // 0.9. It has to land exactly on the limit, where nothing is suggested, and a plain 0.9 would be
  // a different number.
  const std::vector<Case> cases = {
      {"the same placement, much faster", plan_of({stage(kA, 0, 3, 2, 10), stage(kB, 3, 8)}), 0.01,
       false},
      {"another window", plan_of({stage(kA, 0, 4, 2, 10), stage(kB, 4, 8)}), 0.05, true},
      {"other GPU layers", plan_of({stage(kA, 0, 3, 3, 10), stage(kB, 3, 8)}), 0.05, true},
      {"other disk bytes", plan_of({stage(kA, 0, 3, 2, 0), stage(kB, 3, 8)}), 0.05, true},
      {"other nodes", plan_of({stage(kB, 0, 3, 2, 10), stage(kA, 3, 8)}), 0.05, true},
      {"one stage fewer", plan_of({stage(kA, 0, 8, 2, 10)}), 0.05, true},
      {"at nine tenths", plan_of({stage(kA, 0, 4)}), 0.1 * static_cast<double>(0.9f), false},
      {"just below nine tenths", plan_of({stage(kA, 0, 4)}), 0.0899, true},
  };
  for (const auto& c : cases) {
    // The running placement takes 0.1 s per token, reported as 100 ms, so the limit lies near 0.09
    // s and the last row's 0.0899 s passes.
    auto s = judge_suggestion(running, c.suggested, 0.1, c.seconds);
    EXPECT_EQ(s.has_value(), c.suggested_one) << c.what;
    if (s) {
      EXPECT_FLOAT_EQ(s->ms_per_token, static_cast<float>(c.seconds * 1000)) << c.what;
      EXPECT_FLOAT_EQ(s->current_ms_per_token, 100.0f) << c.what;
    }
  }
}

TEST(PlacementSeconds, TheSumWithHopsOrTheSlowestStage) {
  scheduler::ModelShape shape;
  shape.layer_count = 8;
  shape.layer_bytes = 100;
  shape.active_layer_bytes = 50;  // half of a streamed layer is read per token
  scheduler::Candidate a{.node = kA, .cpu_seconds_per_layer = 0.01, .link_seconds = 0.002};
  a.gpu_shares_memory = 0;
  a.gpu_seconds_per_layer = 0.001;
  scheduler::Candidate b{.node = kB, .cpu_seconds_per_layer = 0.02, .link_seconds = 0.003};
  b.disk_seconds_per_byte = 1e-4;
  const std::vector<scheduler::Candidate> candidates{a, b};
  // The last two numbers are disk bytes, then GPU layers: a has 2 layers on its GPU, and b streams
  // 100 bytes from disk.
  const std::vector<scheduler::PlannedStage> stages{{kA, 0, 3, 0, 2}, {kB, 3, 8, 100, 0}};
  const double sa = 3 * 0.01 + 2 * (0.001 - 0.01);  // 0.012
  const double sb = 5 * 0.02 + 0.5 * 100 * 1e-4;    // 0.105
  EXPECT_NEAR(planner::stage_seconds(stages[0], a, scheduler::active_share(shape)), sa, 1e-12);
  EXPECT_NEAR(planner::stage_seconds(stages[1], b, scheduler::active_share(shape)), sb, 1e-12);
  // Objective 0 adds the stages and both links: 0.012 + 0.002 + 0.105 + 0.003 = 0.122 s.
  EXPECT_NEAR(*placement_seconds(stages, candidates, shape, 0), sa + 0.002 + sb + 0.003, 1e-12);
  // Objective 1 takes the slowest stage without its link, so the result is 0.105 s and not 0.108
  // s.
  EXPECT_NEAR(*placement_seconds(stages, candidates, shape, 1), sb, 1e-12);
  // A stage on a node that is not among the candidates has no known speed, so there is no answer
  // rather than a partial sum.
  const std::vector<scheduler::PlannedStage> stranger{{fresh_id(), 0, 8, 0, 0}};
  EXPECT_FALSE(placement_seconds(stranger, candidates, shape, 0).has_value());
}

TEST(PlannedStages, ClampedToTheLayersAndRefusingABadNode) {
  // The second stage runs to layer 12 of a model with 8. It is cut to end at 8 instead of being
  // refused.
  auto plan = plan_of({stage(kA, 0, 3, 1, 7), stage(kB, 3, 12)});
  auto stages = planned_stages(plan, 8);
  ASSERT_TRUE(stages.has_value());
  EXPECT_EQ((*stages)[0], (scheduler::PlannedStage{kA, 0, 3, 7, 1}));
  EXPECT_EQ((*stages)[1], (scheduler::PlannedStage{kB, 3, 8, 0, 0}));
  // One byte missing from one stage's key refuses the whole plan; the valid first stage is not
  // returned alone.
  plan.stages[1].node->ed25519_public_key.resize(31);
  EXPECT_FALSE(planned_stages(plan, 8).has_value());
}

}  // namespace
}  // namespace tavrin::service::planner
