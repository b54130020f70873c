/*
 * Checks how the cluster's views become the planner's input: a list of candidates with seconds per
 * layer, and a table of link costs in seconds. The candidate tests share a fixture of four equal
 * members and change one part of its views or ratios before listing again. The link tests build
 * their own input, since link_costs needs just the telemetry and the filter works on a plain
 * candidate list.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tavrin::service::planner {
namespace {

using namespace testing;

// Members are initialised in the order written, and the order matters: demands reads model, and
// views reads ids. GoogleTest makes a new object for each test, so changes to views stay within
// one test.
struct CandidatesFixture : ::testing::Test {
  store::WindowedModel model = windowed(llama(4, GiB).file);
  ModelDemands demands = model_demands(model.gguf, 4096, 0);
  std::vector<NodeId> ids{member_id(11), member_id(12), member_id(13), member_id(14)};
  PlanningViews views = views_of(ids[0]);
  LayerRatios ratios{"layer ratios"};

  CandidatesFixture() {
    for (const auto& id : ids) add_member(views, id, 8 * GiB);
  }
  std::vector<scheduler::Candidate> list(std::uint8_t objective = 0) {
    return planning_candidates(views, demands, model.hash, objective, ratios);
  }
  // Seconds to read one layer of 1 GiB at 50 GB/s, about 0.0215. This is the time expected when
  // neither a ratio nor a probe applies.
  double estimate() const { return double(GiB) / 50e9; }
  double seconds_of(const std::vector<scheduler::Candidate>& cs, const NodeId& id) {
    for (const auto& c : cs)
      if (c.node == id) return c.cpu_seconds_per_layer;
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded and 0 returned.
    ADD_FAILURE() << "no candidate";
    return 0;
  }
};

TEST_F(CandidatesFixture, MembersWithoutARatioAreScaledByTheMedian) {
  struct Case {
    const char* what;
    std::vector<double> own;  // for the first members; the last has none
    double median;            // 0: none
  };
  // An even count takes the mean of the middle two, 0.3 and 0.4 giving 0.35. In the last case 0
  // and -1 are left out, so the median is 2 and not 0.
  const std::vector<Case> cases{
      {"odd count", {0.5, 2.0, 4.0}, 2.0},
      {"even count", {0.3, 0.4}, 0.35},
      {"one", {3.0}, 3.0},
      {"none", {}, 0},
      {"ratios of 0 or below are not counted", {0.0, -1.0, 2.0}, 2.0},
  };
  for (const auto& c : cases) {
    // Empties the table first; otherwise ratios from a longer case would still be there for
    // members that should have none.
    ratios.set({});
    ratios.with([&](auto& t) {
      for (std::size_t i = 0; i < c.own.size(); ++i) t[ids[i]] = c.own[i];
    });
    const auto cs = list();
    ASSERT_EQ(cs.size(), ids.size()) << c.what;
    for (std::size_t i = 0; i < c.own.size(); ++i)
      EXPECT_NEAR(seconds_of(cs, ids[i]), estimate() * c.own[i], 1e-12) << c.what;
    // These members have no ratio of their own and take the median, or a factor of 1 when there is
    // none.
    for (std::size_t i = c.own.size(); i < ids.size(); ++i)
      EXPECT_NEAR(seconds_of(cs, ids[i]), estimate() * (c.median > 0 ? c.median : 1.0), 1e-12)
          << c.what;
  }
}

TEST_F(CandidatesFixture, OrderedBySpeedThenNodeIdAndFilteredByTheAgreedMembers) {
  views.devices[ids[2]].accelerators[0].measured_bandwidth_gbps = 100;  // fastest
  views.telemetry[ids[3]].unix_ms = kNow - 6000;                        // stale: left out
  auto cs = list();
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].node, ids[2]);
  EXPECT_LT(cs[1].node, cs[2].node);  // equal speeds

  views.has_agreed = true;
  // Agreed members are kept as text, unlike the binary ids used elsewhere in the views. ids[1] is
  // not among them and drops out.
  views.agreed_members = {ids[0].text(), ids[2].text()};
  cs = list();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].node, ids[2]);
  EXPECT_EQ(cs[1].node, ids[0]);

  // An agreed state without a members table, or none at all (a phone): no filter.
  views.agreed_members.clear();
  EXPECT_EQ(list().size(), 3u);
  views.has_agreed = false;
  views.agreed_members = {ids[0].text()};
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(CandidatesFixture, ThroughputWeighsExtraConversationsByTheStepScale) {
  v1::LayerProbe probe;
  // The probe names the model it was measured on, so its hash has to match the one being planned.
  probe.model_blake3 = Bytes(model.hash.bytes.begin(), model.hash.bytes.end());
  probe.seconds_per_layer = float(estimate());
  probe.seconds_per_extra_token = float(estimate() / 2);
  views.telemetry[ids[1]].probe = probe;
  views.step_scale = 3.0;
  EXPECT_NEAR(seconds_of(list(0), ids[1]), estimate(), 1e-7);
  // The first conversation costs the full layer time and the others the extra time: e + (3 - 1) x
  // e/2 = 2e. Objective 0 ignores the extra part.
  EXPECT_NEAR(seconds_of(list(1), ids[1]), 2 * estimate(), 1e-7);
  views.step_scale = 0.5;
  // A scale below 1 must not make a layer cheaper than a single conversation; without that floor
  // the result would be 0.75e.
  EXPECT_NEAR(seconds_of(list(1), ids[1]), estimate(), 1e-7);
}

TEST(LinkCosts, HalfTheSmallestRoundTripInBothDirections) {
  const NodeId a = member_id(21), b = member_id(22), c = member_id(23);
  PlanningViews views = views_of(a);
  auto sample = [](const NodeId& peer, float rtt) {
    v1::LinkSample s;
    s.peer = wire(peer);
    s.rtt_ms = rtt;
    return s;
  };
  // The pair a-b is measured from both ends, as 10 and 6 ms. The smaller is halved to 3 ms and
  // stored both ways. A round trip of 0 counts as no measurement, so a-c gets no entry.
  views.telemetry[a].links = {sample(b, 10), sample(c, 0)};
  views.telemetry[b].links = {sample(a, 6)};
  v1::LinkSample bad = sample(c, 4);
  bad.peer->ed25519_public_key.pop_back();  // 31 bytes
  views.telemetry[c].links = {bad};
  const LinkCosts costs = link_costs(views);
  EXPECT_EQ(costs.size(), 2u);
  EXPECT_NEAR(costs.at({a, b}), 0.003, 1e-12);
  EXPECT_NEAR(costs.at({b, a}), 0.003, 1e-12);
}

TEST(LinkFilter, MeasuredPairsDecideAndIndexZeroAlwaysPasses) {
  const NodeId f = member_id(31), x = member_id(32), y = member_id(33), z = member_id(34);
  // z stands at both ends of the list, with a cost far over the limit. Position 0 passes all the
  // same and position 3 does not, so it is the position that decides and not the member.
  std::vector<scheduler::Candidate> cs(4);
  cs[0].node = z;
  cs[1].node = x;
  cs[2].node = y;
  cs[3].node = z;
  // x at 0.04 passes and y at 0.041 does not, so these two costs hold the limit between them.
  LinkCosts costs{{{f, x}, 0.04}, {{f, y}, 0.041}, {{f, z}, 0.5}};
  const std::map<NodeId, double> own{{f, 0.001}, {x, 0.001}, {y, 0.001}, {z, 0.001}};
  // A measured pair counts even when it is larger than the two own link times together.
  EXPECT_DOUBLE_EQ(position_link_cost(costs, own, f, z), 0.5);
  // x-y was not measured, so the two own link times are added: 0.001 + 0.001.
  EXPECT_DOUBLE_EQ(position_link_cost(costs, own, x, y), 0.002);

  auto all = [](std::size_t) { return true; };
  EXPECT_EQ(cheap_link_positions(cs, 0, 4, f, costs, own, kRingLinkLimit, all),
            (std::vector<std::size_t>{0, 1}));
  // The end of the range is exclusive, and the results are positions in the whole list, not
  // offsets from the start.
  EXPECT_EQ(cheap_link_positions(cs, 1, 3, f, costs, own, kRingLinkLimit, all),
            (std::vector<std::size_t>{1}));
  auto not_zero = [](std::size_t i) { return i != 0; };
  // The exemption of position 0 covers the link limit only; the caller's own condition can still
  // reject it.
  EXPECT_EQ(cheap_link_positions(cs, 0, 4, f, costs, own, kRingLinkLimit, not_zero),
            (std::vector<std::size_t>{1}));
  // The list has four entries, so an end of 5 must throw instead of reading past it.
  EXPECT_THROW(cheap_link_positions(cs, 0, 5, f, costs, own, kRingLinkLimit, all),
               std::out_of_range);
}

}  // namespace
}  // namespace tavrin::service::planner
