/*
 * Tests planning on two levels. The Program tests call solve_placement directly, with streaming
 * from disk switched on or off by the caller; the Evaluation tests go through score_candidates,
 * which also weighs a single device against a ring, handles replica-only members and reports who
 * is left out. Plans are rechecked with plan_fault, which works out the limits on its own. Tests
 * that expect a particular plan use kRoomy, so that a slow machine does not turn a missing answer
 * into a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "placement_check.hpp"
#include "tavrin/scheduler/orderings.hpp"
#include "tavrin/scheduler/placement.hpp"

namespace tavrin::scheduler {
namespace {

using namespace testing;

// 40 layers of 1 GiB (weights 0.9, cache 0.1), head's extra 0.5 GiB.
ModelShape forty() {
  // 900 + 124 MiB is exactly 1 GiB per layer, so the whole model with the head's extra needs 40.5
  // GiB. The budgets in the tests below are chosen around that figure.
  return {.layer_bytes = 900 * MiB,
          .kv_bytes_per_layer = 124 * MiB,
          .input_bytes = GiB / 4,
          .output_bytes = GiB / 4,
          .active_layer_bytes = 900 * MiB,
          .layer_count = 40};
}

// Number of layers in each stage, in ring order.
std::vector<std::uint32_t> layer_counts(const Placement& p) {
  std::vector<std::uint32_t> v;
  for (const auto& s : p.stages) v.push_back(s.layer_end - s.layer_begin);
  return v;
}

TEST(Program, LatencyUsesTheCheapestDeviceAlone) {
  const ModelShape shape = forty();
  // Both hold the model and compute equally fast, so only the link time tells them apart. The cost
  // of a token is 40 * 0.01 plus one link of 0.001.
  std::vector<Candidate> cs{cpu(1, 64 * GiB, 0.01, 0.003), cpu(2, 64 * GiB, 0.01, 0.001)};
  auto r = solve_placement(shape, cs, ScheduleMode::Latency, false, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->placement.stages.size(), 1u);
  EXPECT_EQ(r->placement.stages[0].node, id(2));
  EXPECT_DOUBLE_EQ(r->placement.seconds_per_token, 0.4 + 0.001);
  ASSERT_EQ(r->placement.replicas.size(), 1u);  // the other one mirrors the whole model
  EXPECT_EQ(r->placement.replicas[0].node, id(1));
  EXPECT_EQ(plan_fault(shape, cs, r->placement), "");
}

TEST(Program, ThroughputSplitsEvenly) {
  for (std::uint32_t layers : {40u, 41u}) {
    ModelShape shape = forty();
    shape.layer_count = layers;
    std::vector<Candidate> cs{cpu(1, 64 * GiB), cpu(2, 64 * GiB)};
    auto r = solve_placement(shape, cs, ScheduleMode::Throughput, false, kRoomy);
    ASSERT_TRUE(r) << r.error().text();
    auto counts = layer_counts(r->placement);
    ASSERT_EQ(counts.size(), 2u);
    // 40 layers split into 20 and 20, but 41 can at best give 21 and 20. Subtracting the smaller
    // from the larger keeps the unsigned difference from wrapping.
    EXPECT_LE(std::max(counts[0], counts[1]) - std::min(counts[0], counts[1]), 1u);
    EXPECT_EQ(plan_fault(shape, cs, r->placement), "");
  }
}

TEST(Program, EveryDeviceGivesEachALayerWhenThereAreEnoughLayers) {
  const ModelShape shape = forty();
  std::vector<Candidate> three{cpu(1, 64 * GiB, 0.01), cpu(2, 64 * GiB, 0.05),
                               cpu(3, 64 * GiB, 0.09)};
  auto r = solve_placement(shape, three, ScheduleMode::EveryDevice, false, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->placement.stages.size(), 3u);
  // Cheapest: the fast one holds all but the two forced layers.
  EXPECT_NEAR(r->placement.seconds_per_token, 38 * 0.01 + 0.05 + 0.09 + 3 * 0.002, 1e-9);

  std::vector<Candidate> fifty;
  // 40 layers cannot give 50 members one each, so the demand that everybody takes part has to be
  // dropped rather than make the problem unsolvable.
  for (int i = 0; i < 50; ++i) fifty.push_back(cpu(i + 1, 64 * GiB, 0.01 + 0.001 * i));
  auto many = solve_placement(shape, fifty, ScheduleMode::EveryDevice, false, kRoomy);
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_LT(many->placement.stages.size(), 50u);
  EXPECT_EQ(plan_fault(shape, fifty, many->placement), "");
}

TEST(Program, GpuLayersAndTheHeadsOutput) {
  const ModelShape shape = forty();
  const std::uint64_t P = 1024 * MiB;
  // Neither holds the model alone; the GPU machine is fast and its GPU holds 10 layers and the
  // output.
  std::vector<Candidate> cs{cpu(1, 20 * GiB, 0.02),
                            gpu(2, 20 * GiB, 10 * P + GiB / 4, 0.02, 0.002)};
  auto r = solve_placement(shape, cs, ScheduleMode::Latency, false, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(plan_fault(shape, cs, r->placement), "");
  for (const auto& st : r->placement.stages) {
    // 10 layers fit the GPU whether or not member 2 is the head: the extra 0.25 GiB holds the
    // output in one case and is too small for another layer in the other.
    EXPECT_EQ(st.gpu_layers, st.node == id(2) ? 10u : 0u);
  }
  // Both processors need 0.02 s per layer, so how the 30 remaining layers are divided does not
  // change the total. That is why the split itself is not checked.
  EXPECT_NEAR(r->placement.seconds_per_token, 30 * 0.02 + 10 * 0.002 + 2 * 0.002, 1e-9);
}

TEST(Program, DiskStreamingOnlyWhenAllowed) {
  const ModelShape shape = forty();
  // Together 2 GiB of weights short of the model; only member 2 can stream.
  std::vector<Candidate> cs{cpu(1, 20 * GiB), cpu(2, 20 * GiB + GiB / 2 - 2 * GiB)};
  cs[1].disk_seconds_per_byte = 1e-10;
  auto without = solve_placement(shape, cs, ScheduleMode::Latency, false, kRoomy);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, SchedulerError::Kind::DoesNotFit);
  EXPECT_EQ(without.error().needs_bytes, model_bytes(shape));
  // solve_placement leaves the offered size at 0; the sum of the devices' memory appears in the
  // error of score_candidates.
  EXPECT_EQ(without.error().offered_bytes, 0u);

  auto with = solve_placement(shape, cs, ScheduleMode::Latency, true, kRoomy);
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(plan_fault(shape, cs, with->placement), "");
  for (const auto& st : with->placement.stages) {
    if (st.node == id(1)) {
      EXPECT_EQ(st.disk_bytes, 0u);
    }
    if (st.node == id(2)) {
      // Layers are whole, so more than the missing 2 GiB may have to be streamed. If member 1 is
      // the head it holds 19 layers plus 0.5 GiB, and member 2 must fit 21 layers into 18.5 GiB,
      // streaming 2.5 GiB.
      EXPECT_GE(st.disk_bytes, 2 * GiB);
      EXPECT_LE(st.disk_bytes, 2 * GiB + 900 * MiB);
    }
  }
}

TEST(Program, WindowsFollowTheListFromTheHeadAndReplicasGoToTheLargest) {
  const ModelShape shape = forty();
  // Member 3 is the only one that can take the head's extra bytes beside its share.
  std::vector<Candidate> cs{cpu(1, 14 * GiB, 0.01), cpu(2, 14 * GiB, 0.01), cpu(3, 16 * GiB, 0.01),
                            cpu(4, 30 * GiB, 0.05), cpu(5, 2 * GiB, 0.01)};
  cs[3].seconds_per_byte =
      1e-9;  // cannot hold the model alone, but big enough to mirror any window
  // Replaces the 30 GiB given above. Members 1 to 3 offer 44 GiB together, while no two of them
  // reach 40.5, so the ring needs all three.
  cs[3].memory_bytes = 16 * GiB;
  cs[3].cpu_seconds_per_layer = 1.0;  // too slow to be worth a stage
  auto r = solve_placement(shape, cs, ScheduleMode::Latency, false, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  const Placement& p = r->placement;
  EXPECT_EQ(plan_fault(shape, cs, p), "");
  ASSERT_EQ(p.stages.size(), 3u);
  // The ring starts at the head and visits the rest in list order, wrapping around.
  auto pos = [&](const NodeId& n) {
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].node == n) return i;
    }
    return cs.size();
  };
  for (std::size_t i = 1; i < p.stages.size(); ++i) {
    // Compares distances from the head's place in the list, which must rise along the ring. With 5
    // members and the head at place 2, places 2, 3, 4, 0, 1 become 0, 1, 2, 3, 4. Adding the size
    // before subtracting keeps the unsigned values from wrapping.
    EXPECT_EQ((pos(p.stages[i].node) + cs.size() - pos(p.stages[0].node)) % cs.size() >
                  (pos(p.stages[i - 1].node) + cs.size() - pos(p.stages[0].node)) % cs.size(),
              true);
  }
  EXPECT_EQ(p.stages[0].layer_begin, 0u);
  // Member 4 mirrors the largest window; member 5 fits none and stays out.
  ASSERT_EQ(p.replicas.size(), 1u);
  EXPECT_EQ(p.replicas[0].node, id(4));
  std::uint32_t largest = 0;
  for (auto n : layer_counts(p)) largest = std::max(largest, n);
  // Compares sizes and not positions, because several windows may share the largest size.
  EXPECT_EQ(p.replicas[0].layer_end - p.replicas[0].layer_begin, largest);
  ASSERT_EQ(p.left_out.size(), 1u);
  EXPECT_EQ(p.left_out[0], (LeftOut{id(5), LeftOutReason::NotPlaced}));
}

TEST(Program, MoreThanSixtyFourCandidates) {
  const ModelShape shape = forty();
  std::vector<Candidate> cs;
  // Later members are faster, so the highest ids are the fastest.
  for (int i = 0; i < 65; ++i) cs.push_back(cpu(i + 1, 8 * GiB, 0.05 - 0.0005 * i));
  auto r = solve_placement(shape, cs, ScheduleMode::Latency, false, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(plan_fault(shape, cs, r->placement), "");
  // The program sees the fastest members until they hold the model with two layers to spare:
  // 8 GiB each, 42.5 GiB needed, so the six fastest (ids 60..65).
  for (const auto& st : r->placement.stages) EXPECT_GE(st.node.bytes[0], 60);
  // Members outside that subset still mirror windows.
  EXPECT_FALSE(r->placement.replicas.empty());
  for (const auto& rep : r->placement.replicas) EXPECT_LT(rep.node.bytes[0], 60);
}

TEST(Evaluation, DeviceThatHoldsTheModelRunsItAlone) {
  const ModelShape shape = forty();
  // Member 2 is as fast but must fetch the model, member 3 cannot hold it, member 4 not one layer.
  std::vector<Candidate> cs{cpu(1, 64 * GiB, 0.02), cpu(2, 64 * GiB, 0.02), cpu(3, 8 * GiB),
                            cpu(4, GiB / 2)};
  // Member 1 already has the weights, so it pays nothing to fetch them. This alone puts it ahead
  // of member 2.
  cs[0].held_fraction = 1;
  cs[1].seconds_per_byte = 1e-9;
  auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->stages.size(), 1u);
  EXPECT_EQ(r->stages[0], (PlannedStage{id(1), 0, 40, 0, 0}));
  EXPECT_EQ(r->replicas, (std::vector<PlannedReplica>{{id(2), 0, 40, 0}}));
  // The order is part of the check: members too small for a single layer come before those that
  // merely got no place. Member 3 could hold some layers, but the only window is the whole model.
  EXPECT_EQ(r->left_out, (std::vector<LeftOut>{{id(4), LeftOutReason::TooSmall},
                                               {id(3), LeftOutReason::NotPlaced}}));
  // 40 * 0.02 and nothing else: a device chosen to run alone is not charged its link time here,
  // unlike the one-stage result of solve_placement above.
  EXPECT_DOUBLE_EQ(r->seconds_per_token, 0.8);
  EXPECT_EQ(plan_fault(shape, cs, *r), "");
}

TEST(Evaluation, SingleDeviceAgainstTheProgram) {
  const ModelShape shape = forty();
  const double B = double(model_bytes(shape));
  // Member 1 holds the whole model but must fetch it; member 2 holds part and has it already.
  for (double fetch : {1e-9, 1e-7}) {
    std::vector<Candidate> cs{cpu(1, 64 * GiB, 0.01), cpu(2, 30 * GiB, 0.01, 0.001),
                              cpu(3, 30 * GiB, 0.01, 0.001)};
    cs[0].seconds_per_byte = fetch;
    cs[1].held_fraction = 1;
    cs[2].held_fraction = 1;
    auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(plan_fault(shape, cs, *r), "");
    // The time to fetch the model is spread over 1000 tokens. At 1e-9 s per byte, 40.5 GiB take
    // about 43.5 s, which adds about 0.0435 s to each token.
    const double single = 0.4 + B * fetch / 1000;
    // Two stages with a link of 0.001 each.
    const double program = 0.4 + 0.002;  // the two members that hold the model, no fetching
    if (single <= program) {
      ASSERT_EQ(r->stages.size(), 1u) << fetch;
      EXPECT_EQ(r->stages[0].node, id(1));
    } else {
      EXPECT_EQ(r->stages.size(), 2u) << fetch;
      EXPECT_NEAR(r->seconds_per_token, program, 1e-9);
    }
  }
}

TEST(Evaluation, EveryDeviceNeverRunsOneDeviceAlone) {
  const ModelShape shape = forty();
  std::vector<Candidate> cs{cpu(1, 64 * GiB, 0.01), cpu(2, 64 * GiB, 0.5)};
  // In Latency mode member 1 would win alone, as it has the weights and member 2 is 50 times
  // slower. EveryDevice must skip that shortcut.
  cs[0].held_fraction = 1;
  auto r = score_candidates(shape, cs, ScheduleMode::EveryDevice, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stages.size(), 2u);
  EXPECT_EQ(plan_fault(shape, cs, *r), "");
}

TEST(Evaluation, DoesNotFitAndTheDiskRetry) {
  const ModelShape shape = forty();
  std::vector<Candidate> cs{cpu(1, 20 * GiB), cpu(2, 18 * GiB), cpu(3, GiB / 2)};
  auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_FALSE(r);
  // The offered sum includes member 3, although its 0.5 GiB cannot hold a layer.
  EXPECT_EQ(r.error(), SchedulerError::does_not_fit(model_bytes(shape), 38 * GiB + GiB / 2));
  EXPECT_EQ(r.error().text(),
            "it does not fit: the model needs 40.5 GiB and the devices offer 38.5 GiB together");

  // No streaming switch is passed to score_candidates; a disk speed on one member is enough to
  // turn the refusal into a plan.
  cs[1].disk_seconds_per_byte = 1e-10;
  auto streamed = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(plan_fault(shape, cs, *streamed), "");
  std::uint64_t disk = 0;
  for (const auto& st : streamed->stages) disk += st.disk_bytes;
  // A loose lower bound: members 1 and 2 offer 38 GiB for 40.5, so the real shortage is 2.5 GiB.
  EXPECT_GE(disk, 2 * GiB);
  EXPECT_EQ(streamed->left_out, (std::vector<LeftOut>{{id(3), LeftOutReason::TooSmall}}));
}

TEST(Evaluation, ReplicaOnlyMembers) {
  const ModelShape shape = forty();
  std::vector<Candidate> cs{cpu(1, 64 * GiB), cpu(2, 64 * GiB), cpu(3, 64 * GiB), cpu(4, 64 * GiB),
                            cpu(5, GiB / 2)};
  // Makes member 1 run the whole model alone, which leaves exactly one window to mirror.
  cs[0].held_fraction = 1;
  cs[2].replica_only = true;
  cs[3].replica_only = true;
  cs[4].replica_only = true;
  auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  // Member 3 takes the head window's replica place from member 2; member 4 finds no other window.
  EXPECT_EQ(r->stages.size(), 1u);
  EXPECT_EQ(r->replicas, (std::vector<PlannedReplica>{{id(3), 0, 40, 0}}));
  // The ordinary member comes first, then the replica-only ones in list order, whatever their
  // reasons.
  EXPECT_EQ(r->left_out, (std::vector<LeftOut>{{id(2), LeftOutReason::NotPlaced},
                                               {id(4), LeftOutReason::NotPlaced},
                                               {id(5), LeftOutReason::TooSmall}}));

  std::vector<Candidate> mirrors{cpu(1, 64 * GiB), cpu(2, 64 * GiB)};
  for (auto& c : mirrors) c.replica_only = true;
  auto none = score_candidates(shape, mirrors, ScheduleMode::Latency, kRoomy);
  ASSERT_FALSE(none);
  // Offers 0 although the two have 128 GiB, because memory that may not hold a stage does not
  // count.
  EXPECT_EQ(none.error(), SchedulerError::does_not_fit(model_bytes(shape), 0));
}

TEST(Evaluation, ReplicaOnlyMemberTakesTheNextFreeWindow) {
  const ModelShape shape = forty();
  // The first two must share the model, giving two windows of at most 22 layers. Each 24 GiB
  // mirror can therefore hold either window, even with the head's extra.
  std::vector<Candidate> cs{cpu(1, 22 * GiB), cpu(2, 22 * GiB), cpu(3, 24 * GiB), cpu(4, 24 * GiB)};
  cs[2].replica_only = true;
  cs[3].replica_only = true;
  auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->stages.size(), 2u);
  ASSERT_EQ(r->replicas.size(), 2u);
  EXPECT_EQ(r->replicas[0].node, id(3));  // first window
  EXPECT_EQ(r->replicas[1].node, id(4));  // skips the taken one
  EXPECT_EQ(r->replicas[1].layer_begin, r->stages[1].layer_begin);
  EXPECT_EQ(plan_fault(shape, cs, *r), "");
}

TEST(Evaluation, BackupPlans) {
  const ModelShape shape = forty();
  // Losing any one member leaves 44 GiB, still enough for 40.5, so each stage must have a backup.
  std::vector<Candidate> cs{cpu(1, 22 * GiB), cpu(2, 22 * GiB), cpu(3, 22 * GiB)};
  auto r = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& st : r->stages) {
    auto backup = backup_plan_for(st, cs, shape, ScheduleMode::Latency, kRoomy);
    ASSERT_TRUE(backup);
    // The result pairs the member assumed lost with the plan that does without it.
    EXPECT_EQ(backup->first, st.node);
    for (const auto& b : backup->second.stages) EXPECT_NE(b.node, st.node);
    // The lost member has to be removed before checking: plan_fault also reports a candidate that
    // is neither placed nor left out.
    std::vector<Candidate> rest;
    for (const auto& c : cs) {
      if (c.node != st.node) rest.push_back(c);
    }
    EXPECT_EQ(plan_fault(shape, rest, backup->second), "");
  }
  // Two members that only hold the model together: no backup for either.
  std::vector<Candidate> two{cpu(1, 22 * GiB), cpu(2, 22 * GiB)};
  auto pair = score_candidates(shape, two, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(pair);
  // Without either one, 22 GiB remain for 40.5.
  for (const auto& st : pair->stages)
    EXPECT_FALSE(backup_plan_for(st, two, shape, ScheduleMode::Latency, kRoomy));
}

TEST(Evaluation, BadInputGivesAPlanOrARefusal) {
  const ModelShape shape = forty();
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Candidate> cs;
  };
  // Cases 1, 4 and 6 are used by index further down, so keep their positions when adding or moving
  // entries.
  std::vector<Case> cases = {
      {"zero budgets", {cpu(1, 0), cpu(2, 0)}},
      {"absurd budgets", {gpu(1, ~0ULL, ~0ULL, 0.01, 0.001), cpu(2, ~0ULL), cpu(3, 30 * GiB)}},
      {"not a number", {cpu(1, 30 * GiB, nan), cpu(2, 30 * GiB)}},
      {"infinite speed", {cpu(1, 30 * GiB, inf), cpu(2, 30 * GiB)}},
      {"single holder with nan", {cpu(1, 64 * GiB, nan), cpu(2, 30 * GiB)}},
      {"larger than the cluster", {cpu(1, 10 * GiB), cpu(2, 10 * GiB)}},
      {"one device", {cpu(1, 64 * GiB)}},
      {"duplicate ids", {cpu(1, 22 * GiB), cpu(1, 22 * GiB), cpu(2, 22 * GiB)}},
      {"no candidates", {}},
  };
  // Gives the only member that can hold the model a fetch cost, on top of a speed that is not a
  // number.
  cases[4].cs[0].seconds_per_byte = 1e-9;
  for (const Case& c : cases) {
    for (ScheduleMode mode :
         {ScheduleMode::Latency, ScheduleMode::Throughput, ScheduleMode::EveryDevice}) {
      // Runs with the usual time limit, so a plan and a refusal are both accepted. What matters is
      // that a plan is sound and a refusal explains itself.
      auto r = score_candidates(shape, c.cs, mode);
      if (r) {
        // With duplicate ids, plan_fault keeps the first entry and reports a node that is placed
        // twice.
        EXPECT_EQ(plan_fault(shape, c.cs, *r), "") << c.name;
      } else {
        EXPECT_FALSE(r.error().text().empty());
      }
    }
  }
  // Duplicates count once: two distinct members of 22 GiB cannot hold 40.5 GiB.
  auto dup = score_candidates(shape, std::vector<Candidate>{cpu(1, 22 * GiB), cpu(1, 22 * GiB)},
                              ScheduleMode::Latency);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, SchedulerError::Kind::DoesNotFit);
  auto huge = score_candidates(shape, cases[1].cs, ScheduleMode::Latency);
  ASSERT_TRUE(huge);
  // The member with the largest possible budgets holds the model alone; sizes that wrapped around
  // would make it look too small.
  EXPECT_EQ(huge->stages.size(), 1u);
  auto one = score_candidates(shape, cases[6].cs, ScheduleMode::EveryDevice);
  ASSERT_TRUE(one);
  // EveryDevice still gives a plan when there is only one device to use.
  EXPECT_EQ(one->stages.size(), 1u);
  // A shape without bytes per layer is not planned.
  ModelShape empty = shape;
  empty.layer_bytes = empty.kv_bytes_per_layer = 0;
  EXPECT_FALSE(score_candidates(empty, cases[6].cs, ScheduleMode::Latency));
  ModelShape no_layers = shape;
  no_layers.layer_count = 0;
  EXPECT_FALSE(score_candidates(no_layers, cases[6].cs, ScheduleMode::Latency));
}

// Random clusters: every plan must respect every member's limits, whatever the solver returned.
TEST(Evaluation, RandomClustersGiveSoundPlans) {
  // A fixed seed repeats the same clusters from run to run, so a failing round number can be
  // looked up again.
  std::mt19937_64 rng(2024);
  auto pick = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  int plans = 0;
  for (int round = 0; round < 30; ++round) {
    ModelShape shape;
    // The cast cuts off the fraction, so this gives 8 to 80 layers; the member count below runs
    // from 1 to 12 in the same way.
    shape.layer_count = std::uint32_t(pick(8, 81));
    shape.layer_bytes = std::uint64_t(pick(50, 1500) * MiB);
    shape.kv_bytes_per_layer = std::uint64_t(pick(0, 200) * MiB);
    shape.input_bytes = std::uint64_t(pick(0, 1000) * MiB);
    shape.output_bytes = std::uint64_t(pick(0, 1000) * MiB);
    shape.active_layer_bytes = std::uint64_t(double(shape.layer_bytes) * pick(0.1, 1.0));
    const int n = int(pick(1, 13));
    std::vector<Candidate> cs;
    for (int i = 0; i < n; ++i) {
      Candidate c =
          cpu(i + 1, std::uint64_t(pick(0.2, 48) * GiB), pick(0.002, 0.08), pick(0, 0.01));
      const double kind = pick(0, 1);
      if (kind < 0.5) {
        // About 35 in 100 members get a GPU with its own memory, 15 share main memory, and the
        // rest keep the no-GPU mark set by cpu().
        c.gpu_shares_memory = kind < 0.35 ? 0 : 1;
        c.gpu_bytes = std::uint64_t(pick(0.5, 24) * GiB);
        // Factors above 1 produce GPUs slower than their processor.
        c.gpu_seconds_per_layer = c.cpu_seconds_per_layer * pick(0.05, 1.5);
      }
      // Reaches below 0 and above 1, so values that need clamping are covered too.
      c.held_fraction = pick(-0.2, 1.2);
      c.seconds_per_byte = pick(0, 1) < 0.3 ? 0 : pick(1e-10, 1e-8);
      c.disk_seconds_per_byte = pick(0, 1) < 0.3 ? pick(1e-11, 1e-9) : 0;
      // 0 stands for no disk limit.
      c.disk_limit_bytes = pick(0, 1) < 0.2 ? std::uint64_t(pick(1, 80) * GiB) : 0;
      c.replica_only = pick(0, 1) < 0.1;
      cs.push_back(c);
    }
    const auto mode = ScheduleMode(int(pick(0, 3)));
    // The usual limit: a program that does not settle in time may give no plan, never a bad one.
    auto r = score_candidates(shape, cs, mode);
    if (!r) {
      // Too little memory or too little time are fair refusals for a random cluster, but the
      // problem built from it must always be a valid one.
      EXPECT_NE(r.error().kind, SchedulerError::Kind::InvalidProblem) << "round " << round;
      continue;
    }
    ++plans;
    ASSERT_EQ(plan_fault(shape, cs, *r), "") << "round " << round;
    EXPECT_TRUE(std::isfinite(r->seconds_per_token));
  }
  // Keeps the test from passing when nearly all rounds are refused and hardly any plan is checked.
  EXPECT_GT(plans, 5);
}

}  // namespace
}  // namespace tavrin::scheduler
