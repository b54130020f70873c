// The anchor's planner of extra rings: which ring counts as dead, the numbers and versions a pass
// gives to the rings it closes and opens, and which devices may go into a new ring.
#include <gtest/gtest.h>

#include <limits>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/ring_planner.hpp"
#include "tavrin/test_support/plan_stage.hpp"

namespace tavrin::service::planner {
namespace {

namespace cs = consensus::state;

NodeId fresh_id() { return network::NodeKey::generate().id(); }

using test_support::wire;

// The node is taken in its wire form, not as a NodeId, so that the cases below can pass ids of a
// wrong length or that are no key.
v1::Stage stage(const v1::NodeId& node, std::uint32_t begin, std::uint32_t end) {
  v1::Stage s;
  s.node = node;
  s.layer_begin = begin;
  s.layer_end = end;
  return s;
}

v1::Replica replica(const v1::NodeId& node, std::uint32_t begin, std::uint32_t end) {
  v1::Replica r;
  r.node = node;
  r.layer_begin = begin;
  r.layer_end = end;
  return r;
}

v1::PlacementPlan ring_plan(std::uint32_t ring, std::uint64_t version,
                            std::vector<v1::Stage> stages, std::vector<v1::Replica> replicas = {}) {
  v1::PlacementPlan p;
  p.ring = ring;
  p.version = version;
  p.stages = std::move(stages);
  p.replicas = std::move(replicas);
  return p;
}

struct Devices {
  NodeId self = fresh_id();
  NodeId live = fresh_id();    // has telemetry
  NodeId silent = fresh_id();  // has none
  NodeId other = fresh_id();
  // This node is deliberately not in the set, so the cases that name it show it counts as alive
  // without telemetry of its own.
  std::set<NodeId> live_set() const { return {live, other}; }
};

TEST(RingIsDead, AWindowWithoutALiveHolder) {
  const Devices d;
  v1::NodeId short_id;
  // One byte short of a key: such a node cannot be matched to a live device, so its stage has no
  // holder.
  short_id.ed25519_public_key.assign(31, 7);
  v1::NodeId not_a_key;
  not_a_key.ed25519_public_key.assign(32, 0);  // a point of small order: no key
  struct Case {
    const char* what;
    v1::PlacementPlan plan;
    bool dead;
  };
  // A replica saves a stage when it is alive and has exactly the same window. One for layers 3 to
  // 6 or 2 to 5 does not cover a silent stage of 2 to 6. A plan without stages has no window to
  // lose, so it is not dead.
  const std::vector<Case> cases = {
      {"no stages", ring_plan(1, 1, {}), false},
      {"every stage live", ring_plan(1, 1, {stage(wire(d.self), 0, 2), stage(wire(d.live), 2, 6)}),
       false},
      {"a silent stage", ring_plan(1, 1, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)}),
       true},
      {"a silent stage mirrored by a live replica",
       ring_plan(1, 1, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)},
                 {replica(wire(d.other), 2, 6)}),
       false},
      {"a replica whose window begins elsewhere",
       ring_plan(1, 1, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)},
                 {replica(wire(d.other), 3, 6)}),
       true},
      {"a replica whose window ends elsewhere",
       ring_plan(1, 1, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)},
                 {replica(wire(d.other), 2, 5)}),
       true},
      {"a silent replica",
       ring_plan(1, 1, {stage(wire(d.silent), 2, 6)}, {replica(wire(d.silent), 2, 6)}), true},
      {"this node without telemetry", ring_plan(1, 1, {stage(wire(d.self), 0, 6)}), false},
      {"this node as the replica",
       ring_plan(1, 1, {stage(wire(d.silent), 0, 6)}, {replica(wire(d.self), 0, 6)}), false},
      {"an id of 31 bytes", ring_plan(1, 1, {stage(short_id, 0, 6)}), true},
      {"32 bytes that are no key", ring_plan(1, 1, {stage(not_a_key, 0, 6)}), true},
      {"a stage without a node", ring_plan(1, 1, {v1::Stage{}}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ring_is_dead(c.plan, d.self, d.live_set()), c.dead) << c.what;
}

TEST(NextRingNumber, OneAboveTheLargestRingAndTheNextVersion) {
  struct Case {
    std::vector<std::uint32_t> rings;
    std::uint64_t ring;
  };
  // The largest number decides, not the first gap: rings 1 and 4 give 5. The last row needs a
  // 64-bit result, since one above the largest 32-bit number would otherwise become 0.
  const std::vector<Case> cases = {
      {{}, 1},  {{1}, 2},    {{1, 4}, 5},
      {{0}, 1}, {{3, 0}, 4}, {{std::numeric_limits<std::uint32_t>::max()}, 1ull << 32}};
  for (const auto& c : cases) {
    std::map<std::uint32_t, Bytes> rings;
    // The values stay empty because the keys alone decide the number.
    for (auto r : c.rings) rings[r] = Bytes{};
    // The second argument is the last version in use, so 41 gives 42.
    const auto next = next_ring_number(rings, 41);
    EXPECT_EQ(next.ring, c.ring) << c.rings.size();
    EXPECT_EQ(next.version, 42u);
  }
}

TEST(FirstNewVersion, AboveTheLargestKnownPlanElseAboveTheMainPlan) {
  cs::Agreed agreed;
  // With nothing agreed the versions start at 1.
  EXPECT_EQ(first_new_version(agreed), 1u);
  agreed.plan = ring_plan(0, 7, {}).encode_to_bytes();
  EXPECT_EQ(first_new_version(agreed), 8u);
  // These entries are keyed by version and their contents are left blank. The largest key, 9,
  // gives 10, and the main plan's 7 no longer matters.
  agreed.known_plans[5] = {};
  agreed.known_plans[9] = {};
  EXPECT_EQ(first_new_version(agreed), 10u);
}

// A pass over rings 1 and 4 (both dead), ring 2 (alive), ring 0 and an entry that does not decode:
// the two blank plans take the first versions, the new rings the next ones, numbered from 5 on.
TEST(PlannerPass, ClosesDeadRingsFirstThenNumbersNewRingsAfterThem) {
  const Devices d;
  cs::Agreed agreed;
  agreed.plan = ring_plan(0, 7, {stage(wire(d.self), 0, 6)}).encode_to_bytes();
  // Versions 5 and 9 are known, so the pass has to start at 10, although the main plan is at 7.
  agreed.known_plans[5] = {};
  agreed.known_plans[9] = {};
  // This plan has a silent stage and would be closed if it were treated as an extra ring. Its
  // absence from the blanks shows that number 0 is passed over.
  agreed.rings[0] = ring_plan(0, 3, {stage(wire(d.silent), 0, 6)}).encode_to_bytes();
  agreed.rings[1] =
      ring_plan(1, 5, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)}).encode_to_bytes();
  agreed.rings[2] =
      ring_plan(2, 6, {stage(wire(d.self), 0, 2), stage(wire(d.live), 2, 6)}).encode_to_bytes();
  // Bytes that do not decode as a plan must be skipped without ending the pass, because ring 4
  // behind them still has to be closed.
  agreed.rings[3] = Bytes{0xff, 0xff, 0xff};
  agreed.rings[4] =
      ring_plan(4, 9, {stage(wire(d.self), 0, 2), stage(wire(d.silent), 2, 6)}).encode_to_bytes();

  const auto rings = extra_ring_plans(agreed);
  ASSERT_EQ(rings.size(), 3u);  // 0 and the undecodable entry left out
  // The two dead rings take versions 10 and 11 in ascending ring order, and next_version comes
  // back as 12.
  const auto closed = close_dead_rings(rings, d.self, d.live_set(), first_new_version(agreed));
  ASSERT_EQ(closed.blanks.size(), 2u);
  EXPECT_EQ(closed.blanks[0].ring, 1u);
  EXPECT_EQ(closed.blanks[0].version, 10u);
  EXPECT_EQ(closed.blanks[1].ring, 4u);
  EXPECT_EQ(closed.blanks[1].version, 11u);
  // Ring 2 stays open with its own number and uses up no version.
  ASSERT_EQ(closed.open.size(), 1u);
  EXPECT_EQ(closed.open[0].ring, 2u);
  // A blank plan carries nothing but its number and version.
  EXPECT_EQ(closed.blanks[0].encode_to_bytes(), blank_ring_plan(1, 10).encode_to_bytes());
  EXPECT_FALSE(closed.blanks[0].model.has_value());
  EXPECT_TRUE(closed.blanks[0].stages.empty());
  EXPECT_FALSE(closed.blanks[0].source.has_value());

  // next_ring_number expects the last version used, hence the minus one: 11 goes in and 12 comes
  // out. The ring number comes from the agreed map, where 4 is the largest although that ring was
  // just closed, so its number is not reused in this pass.
  const auto next = next_ring_number(agreed.rings, closed.next_version - 1);
  // The plans come in with ring 0 and version 0. Both are overwritten, counting up together from
  // the two starting values.
  auto opened = number_new_rings(
      {ring_plan(0, 0, {stage(wire(d.self), 0, 2)}), ring_plan(0, 0, {stage(wire(d.self), 0, 2)})},
      next.version, next.ring);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].version, 12u);
  EXPECT_EQ(opened[0].ring, 5u);
  EXPECT_EQ(opened[1].version, 13u);
  EXPECT_EQ(opened[1].ring, 6u);
}

TEST(PlannerPass, NoRingNumberWrapsToTheMainPlan) {
  const auto max = std::numeric_limits<std::uint32_t>::max();
  // The first plan gets 4294967295. The second would need 4294967296, which is 0 in 32 bits and so
  // the main plan's number; it is dropped instead.
  auto opened = number_new_rings({ring_plan(0, 0, {}), ring_plan(0, 0, {})}, 20, max);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].ring, max);
  // A start already above the 32-bit range numbers no plan at all.
  EXPECT_TRUE(number_new_rings({ring_plan(0, 0, {})}, 20, 1ull << 32).empty());
}

TEST(PlannerPass, NewRingsTakeNeitherAnchorsNorDevicesOfOpenRings) {
  // This device has a stage in the open ring but is not a candidate, so the count of two below
  // does not depend on it.
  const Devices d;
  const NodeId anchor = fresh_id(), staged = fresh_id(), mirroring = fresh_id(), free1 = fresh_id(),
               free2 = fresh_id();
  std::vector<scheduler::Candidate> candidates;
  for (const auto& id : {free1, anchor, staged, mirroring, free2})
    candidates.push_back(scheduler::Candidate{.node = id});
  // One device holds a stage of the open ring and one mirrors that stage as a replica; both are
  // taken.
  const std::vector<v1::PlacementPlan> open = {
      ring_plan(2, 6, {stage(wire(d.self), 0, 2), stage(wire(staged), 2, 6)},
                {replica(wire(mirroring), 2, 6)})};
  // Anchors are matched by the text form of their id. The free devices keep the order of the
  // candidates, which the two checks on the nodes rely on.
  const auto free = free_candidates(candidates, {anchor.text()}, open);
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0].node, free1);
  EXPECT_EQ(free[1].node, free2);
}

}  // namespace
}  // namespace tavrin::service::planner
