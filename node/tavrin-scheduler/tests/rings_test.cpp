#include <gtest/gtest.h>

#include <set>

#include "placement_check.hpp"
#include "tavrin/scheduler/scheduler.hpp"

namespace tavrin::scheduler {
namespace {

using namespace testing;

// 40 layers of 1 GiB each; the rest after 2 head layers needs 38 GiB.
ModelShape forty() {
  return {.layer_bytes = 900 * MiB,
          .kv_bytes_per_layer = 124 * MiB,
          .input_bytes = GiB / 4,
          .output_bytes = GiB / 4,
          .active_layer_bytes = 900 * MiB,
          .layer_count = 40};
}

// Members on numbered sites: near within a site, far across.
struct Sites {
  std::map<NodeId, int> site;
  LinkSeconds link() const {
    return [this](const Candidate& a, const Candidate& b) {
      return site.at(a.node) == site.at(b.node) ? 0.001 : 0.1;
    };
  }
};

// The members of a ring besides its pinned head.
std::set<NodeId> members(const Placement& p) {
  std::set<NodeId> s;
  for (std::size_t i = 1; i < p.stages.size(); ++i) s.insert(p.stages[i].node);
  for (const auto& r : p.replicas) s.insert(r.node);
  return s;
}

const NodeId kHead = id(999);

TEST(Rings, PinnedHeadAndShiftedWindows) {
  const ModelShape shape = forty();
  std::vector<Candidate> cs;
  Sites sites;
  for (int i = 1; i <= 8; ++i) {
    cs.push_back(cpu(i, 14 * GiB));
    sites.site[id(i)] = 1;
  }
  RingPlans plans =
      plan_placement(shape, kHead, 2, cs, sites.link(), 0.04, {}, ScheduleMode::Latency, kRoomy);
  // The first group needs 3 members and is offered 6; the last 2 cannot hold the rest.
  ASSERT_EQ(plans.rings.size(), 1u);
  const Placement& ring = plans.rings[0];
  ASSERT_GE(ring.stages.size(), 4u);
  EXPECT_EQ(ring.stages[0], (PlannedStage{kHead, 0, 2, 0, 0}));
  EXPECT_EQ(ring.stages[1].layer_begin, 2u);
  EXPECT_EQ(ring.stages.back().layer_end, 40u);
  for (const auto& r : ring.replicas) EXPECT_GE(r.layer_begin, 2u);
  // The rest of the ring is a sound placement of the 38 remaining layers over the first six.
  Placement rest = ring;
  rest.stages.erase(rest.stages.begin());
  for (auto& st : rest.stages) st.layer_begin -= 2, st.layer_end -= 2;
  for (auto& r : rest.replicas) r.layer_begin -= 2, r.layer_end -= 2;
  ModelShape reduced = shape;
  reduced.input_bytes = reduced.output_bytes = 0;
  reduced.layer_count = 38;
  EXPECT_EQ(plan_fault(reduced, std::span(cs).first(6), rest), "");
  EXPECT_EQ(plans.left_out, (std::vector<LeftOut>{{id(7), LeftOutReason::NotPlaced},
                                                  {id(8), LeftOutReason::NotPlaced}}));
}

TEST(Rings, OneDevicePerOwnerAndNearMembersOnly) {
  const ModelShape shape = forty();
  Sites sites;
  // 1 and 2 share an owner; 3 sits far away; all can hold the rest alone.
  std::vector<Candidate> cs{cpu(1, 40 * GiB), cpu(2, 40 * GiB), cpu(3, 40 * GiB), cpu(4, 40 * GiB)};
  sites.site = {{id(1), 1}, {id(2), 1}, {id(3), 2}, {id(4), 1}};
  std::map<std::string, std::string> owners{{id(1).text(), "ann"}, {id(2).text(), "ann"}};
  RingPlans plans = plan_placement(shape, kHead, 2, cs, sites.link(), 0.04, owners,
                                   ScheduleMode::Latency, kRoomy);
  ASSERT_EQ(plans.rings.size(), 3u);
  EXPECT_EQ(members(plans.rings[0]), (std::set<NodeId>{id(1), id(4)}));
  EXPECT_EQ(members(plans.rings[1]), (std::set<NodeId>{id(2)}));
  EXPECT_EQ(members(plans.rings[2]), (std::set<NodeId>{id(3)}));
  EXPECT_TRUE(plans.left_out.empty());
}

TEST(Rings, FirstMemberWhoseGroupCannotHoldTheRestIsGivenUp) {
  const ModelShape shape = forty();
  Sites sites;
  std::vector<Candidate> cs{cpu(1, 30 * GiB), cpu(2, 25 * GiB), cpu(3, 25 * GiB)};
  sites.site = {{id(1), 1}, {id(2), 2}, {id(3), 2}};
  RingPlans plans =
      plan_placement(shape, kHead, 2, cs, sites.link(), 0.04, {}, ScheduleMode::Latency, kRoomy);
  ASSERT_EQ(plans.rings.size(), 1u);
  EXPECT_EQ(members(plans.rings[0]), (std::set<NodeId>{id(2), id(3)}));
  EXPECT_EQ(plans.left_out, (std::vector<LeftOut>{{id(1), LeftOutReason::NotPlaced}}));
}

TEST(Rings, NothingToPlace) {
  const ModelShape shape = forty();
  Sites sites;
  RingPlans none =
      plan_placement(shape, kHead, 2, {}, sites.link(), 0.04, {}, ScheduleMode::Latency, kRoomy);
  EXPECT_TRUE(none.rings.empty());
  EXPECT_TRUE(none.left_out.empty());
  std::vector<Candidate> cs{cpu(1, 40 * GiB)};
  sites.site[id(1)] = 1;
  RingPlans all_on_head =
      plan_placement(shape, kHead, 40, cs, sites.link(), 0.04, {}, ScheduleMode::Latency, kRoomy);
  EXPECT_TRUE(all_on_head.rings.empty());
  // A shape without bytes per layer cannot be placed; every member is given up, none forever.
  ModelShape weightless{.layer_count = 40};
  std::vector<Candidate> three{cpu(1, 40 * GiB), cpu(2, 40 * GiB), cpu(3, 40 * GiB)};
  for (int i = 1; i <= 3; ++i) sites.site[id(i)] = 1;
  RingPlans none_placed = plan_placement(weightless, kHead, 2, three, sites.link(), 0.04, {},
                                         ScheduleMode::Latency, kRoomy);
  EXPECT_TRUE(none_placed.rings.empty());
  EXPECT_EQ(none_placed.left_out.size(), 3u);
}

}  // namespace
}  // namespace tavrin::scheduler
