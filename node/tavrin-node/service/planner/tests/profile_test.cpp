/*
 * Checks how a member's device info, telemetry, link and running plan become the figures that a
 * placement is worked out from, or nothing when the member must stay out. Most tests share a small
 * cluster of this device and one other, change an input in its views and ask for the profile
 * again. Times start as estimates from layer size and memory bandwidth; measured stages and probes
 * correct them by a ratio kept per member. The table of ratios goes into each call and is updated
 * there, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixture.hpp"

namespace tavrin::service::planner {
namespace {

using namespace testing;

const NodeId kSelf = member_id(1);
const NodeId kOther = member_id(2);

// 1 GiB layers, 4 of them; the model's hash is the fixture's.
struct ProfileFixture : ::testing::Test {
  store::WindowedModel model = windowed(llama(4, GiB).file);
  // Initialised from model, so it must stay declared after it.
  ModelDemands demands = model_demands(model.gguf, 4096, 0);
  PlanningViews views = views_of(kSelf);
  // Read and written by device_profile: a ratio learned in one call stays for the rest of the
  // test.
  std::map<NodeId, double> ratios;

  ProfileFixture() {
    add_member(views, kSelf, 8 * GiB);
    add_member(views, kOther, 8 * GiB);
  }
  std::optional<Profile> profile(const NodeId& id, double conversations = 1.0) {
    return device_profile(views, id, demands, model.hash, ratios, conversations);
  }
  // One pass over a 1 GiB layer at 50 GB/s: 1073741824 / 50e9 is about 0.0215 s. It holds only
  // while the members keep add_member's default bandwidth.
  double estimate() const { return double(GiB) / 50e9; }
  Bytes hash() const { return Bytes(model.hash.bytes.begin(), model.hash.bytes.end()); }
};

TEST_F(ProfileFixture, UnfitOrStaleMembersAreLeftOutButNeverThisDeviceForFitness) {
  struct Case {
    const char* what;
    std::function<void(v1::Telemetry&, v1::DeviceInfo&)> change;
    bool other_takes_part;
    bool self_takes_part;
  };
  // The inner function copies both arguments, as they are gone by the time it runs.
  auto battery = [](bool charging, float fraction) {
    return [=](v1::Telemetry& t, v1::DeviceInfo&) {
      v1::PowerState p;
      p.on_battery = true;
      p.charging = charging;
      p.battery_fraction = fraction;
      t.power = p;
    };
  };
  // The bounds differ in kind: an age of 5000 ms and a battery of 0.2 still pass, while a load of
  // 0.5 already fails. This device stays in when merely unfit, but not with old telemetry or
  // without a measured processor.
  const std::vector<Case> cases{
      {"fresh", [](v1::Telemetry&, v1::DeviceInfo&) {}, true, true},
      {"5000 ms old", [](v1::Telemetry& t, v1::DeviceInfo&) { t.unix_ms = kNow - 5000; }, true,
       true},
      {"5001 ms old", [](v1::Telemetry& t, v1::DeviceInfo&) { t.unix_ms = kNow - 5001; }, false,
       false},
      {"battery 0.19 unplugged", battery(false, 0.19f), false, true},
      {"battery 0.19 charging", battery(true, 0.19f), true, true},
      {"battery 0.2 unplugged", battery(false, 0.2f), true, true},
      {"owner load 0.5", [](v1::Telemetry& t, v1::DeviceInfo&) { t.owner_cpu_load = 0.5f; }, false,
       true},
      {"owner load 0.49", [](v1::Telemetry& t, v1::DeviceInfo&) { t.owner_cpu_load = 0.49f; }, true,
       true},
      {"serious heat",
       [](v1::Telemetry& t, v1::DeviceInfo&) { t.thermal = v1::THERMAL_STATE_SERIOUS; }, false,
       true},
      {"fair heat", [](v1::Telemetry& t, v1::DeviceInfo&) { t.thermal = v1::THERMAL_STATE_FAIR; },
       true, true},
      {"nothing offered", [](v1::Telemetry& t, v1::DeviceInfo&) { t.memory_offered_bytes = 0; },
       false, true},
      {"no processor entry", [](v1::Telemetry&, v1::DeviceInfo& d) { d.accelerators.clear(); },
       false, false},
      {"processor bandwidth 0",
       [](v1::Telemetry&, v1::DeviceInfo& d) { d.accelerators[0].measured_bandwidth_gbps = 0; },
       false, false},
      {"an unmeasured processor beside a measured one",
       [](v1::Telemetry&, v1::DeviceInfo& d) { d.accelerators.push_back(cpu(std::nanf(""))); },
       true, true},
  };
  for (const auto& c : cases) {
    for (const NodeId& id : {kSelf, kOther}) {
      // The changes are made in place, so the views are put back after each member.
      PlanningViews saved = views;
      c.change(views.telemetry[id], views.devices[id]);
      EXPECT_EQ(profile(id).has_value(), id == kSelf ? c.self_takes_part : c.other_takes_part)
          << c.what << (id == kSelf ? " (self)" : " (other)");
      views = saved;
    }
  }
  views.telemetry.erase(kOther);
  EXPECT_FALSE(profile(kOther));
  add_member(views, kOther, 8 * GiB);
  views.devices.erase(kOther);
  EXPECT_FALSE(profile(kOther));
}

// The owner's load is its computer's: a member of this device's computer reads what this device
// reads, and this device is planned whatever it reads, so that load alone leaves it in. Any other
// unfitness, or another computer, leaves it out.
TEST_F(ProfileFixture, TheOwnersLoadLeavesInAMemberOfThisDevicesComputer) {
  views.devices[kSelf].computer = views.devices[kOther].computer = "one";
  views.telemetry[kOther].owner_cpu_load = 0.9f;
  EXPECT_TRUE(profile(kOther));
  // Heat on top of the load: the exception for a shared computer covers the load alone.
  views.telemetry[kOther].thermal = v1::THERMAL_STATE_SERIOUS;
  EXPECT_FALSE(profile(kOther));
  views.telemetry[kOther].thermal = v1::THERMAL_STATE_NOMINAL;
  views.devices[kSelf].computer = "two";
  EXPECT_FALSE(profile(kOther));
  views.devices[kSelf].computer.clear();
  views.devices[kOther].computer.clear();
  EXPECT_FALSE(profile(kOther));  // members that tell no computer share none
}

TEST_F(ProfileFixture, EstimatesOfAnUnmeasuredMember) {
  views.telemetry[kOther].disk_free_bytes = 100 * GiB;
  views.devices[kOther].measured_disk_read_mbps = 500;
  auto p = profile(kOther);
  ASSERT_TRUE(p);
  const scheduler::Candidate& c = p->candidate;
  // 192 MiB of the offer are held back: 8192 - 192 = 8000 MiB.
  EXPECT_EQ(c.memory_bytes, 8 * GiB - 192 * MiB);
  EXPECT_DOUBLE_EQ(c.cpu_seconds_per_layer, estimate());
  EXPECT_FALSE(c.has_gpu());
  // Without a link sample, defaults are used: 2 ms, and 8e-7 s a byte, which is 10 Mbit/s (8 bits
  // / 10e6).
  EXPECT_DOUBLE_EQ(c.link_seconds, 0.002);
  EXPECT_DOUBLE_EQ(c.seconds_per_byte, 8e-7);
  EXPECT_DOUBLE_EQ(c.disk_seconds_per_byte, 1 / 500e6);
  EXPECT_DOUBLE_EQ(c.held_fraction, 0);
  EXPECT_EQ(c.disk_limit_bytes, std::uint64_t(0.45 * double(100 * GiB)));
  EXPECT_FALSE(c.replica_only);
  EXPECT_FALSE(p->own_ratio);

  // This device: no link, and no disk limit of its own.
  auto s = profile(kSelf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->candidate.link_seconds, 0);
  EXPECT_EQ(s->candidate.seconds_per_byte, 0);
  EXPECT_EQ(s->candidate.disk_limit_bytes, 0u);

  // Less than the 192 MiB held back: the result must be 0 and not a wrapped unsigned number.
  views.telemetry[kOther].memory_offered_bytes = 100 * MiB;
  EXPECT_EQ(profile(kOther)->candidate.memory_bytes, 0u);
}

TEST_F(ProfileFixture, LinkHeldShareAndProbation) {
  v1::LinkSample link;
  // Half the round trip is charged, so 10 ms gives 0.005 s; 100 Mbit/s gives 8 / 100e6 = 8e-8 s a
  // byte.
  link.rtt_ms = 10;
  link.bandwidth_mbps = 100;
  views.links[kOther] = link;
  v1::HeldModel held;
  held.hash = hash();
  held.layers = 2;
  held.layer_count = 4;
  v1::HeldModel other_model;
  other_model.hash = Bytes(32, 1);
  other_model.layers = 4;
  other_model.layer_count = 4;
  // The other model comes first and is held whole, so a lookup that ignored the hash would give
  // 1.0 and not 2 / 4 = 0.5.
  views.telemetry[kOther].held = {other_model, held};
  views.telemetry[kOther].disk_free_bytes = 1000;
  // Probation lasts while its end lies after now_ms: one millisecond ahead still limits the member
  // to replicas, an end equal to now does not.
  views.probation[kOther.text()] = kNow + 1;

  auto p = profile(kOther);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->candidate.link_seconds, 0.005);
  EXPECT_DOUBLE_EQ(p->candidate.seconds_per_byte, 8 / 100e6);
  EXPECT_DOUBLE_EQ(p->candidate.held_fraction, 0.5);
  const double model_bytes =
      (double(demands.max_layer_bytes) + double(demands.kv_layer_bytes)) * 4 +
      double(demands.head_bytes) + double(demands.output_bytes);
  // Bytes already held count on top of the free space: half the model plus 45% of 1000, which is
  // 450.
  EXPECT_EQ(p->candidate.disk_limit_bytes, std::uint64_t(model_bytes * 0.5 + 450));
  EXPECT_TRUE(p->candidate.replica_only);

  views.probation[kOther.text()] = kNow;       // ended
  views.telemetry[kOther].held[1].layers = 9;  // more than the model: the whole model
  p = profile(kOther);
  EXPECT_FALSE(p->candidate.replica_only);
  EXPECT_DOUBLE_EQ(p->candidate.held_fraction, 1.0);
  // The link is unchanged, but with the whole model held there is nothing to send.
  EXPECT_EQ(p->candidate.seconds_per_byte, 0);
}

TEST_F(ProfileFixture, TheFastestUsableGpuIsChosen) {
  struct Case {
    const char* what;
    std::vector<v1::Accelerator> gpus;
    std::uint8_t shares;  // 2: none
    std::uint64_t bytes;
    double gbps;
  };
  // 384 MiB of a GPU's memory are held back, so exactly that much leaves nothing and 512 MiB
  // leaves 128 MiB. Bandwidth picks the winner, not size: 4 GiB at 400 GB/s beats 8 GiB at 300.
  const std::vector<Case> cases{
      {"exactly 384 MiB is never chosen", {gpu(384 * MiB, 500)}, 2, 0, 0},
      {"an integrated 512 MiB GPU at 30 GB/s", {gpu(512 * MiB, 30, true)}, 1, 128 * MiB, 30},
      {"unmeasured", {gpu(8 * GiB, 0)}, 2, 0, 0},
      {"the faster one", {gpu(8 * GiB, 300), gpu(4 * GiB, 400)}, 0, 4 * GiB - 384 * MiB, 400},
      {"on a tie the later one",
       {gpu(8 * GiB, 300), gpu(4 * GiB, 300)},
       0,
       4 * GiB - 384 * MiB,
       300},
  };
  for (const auto& c : cases) {
    views.devices[kOther].accelerators = {cpu(50)};
    for (const auto& g : c.gpus) views.devices[kOther].accelerators.push_back(g);
    auto p = profile(kOther);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->candidate.gpu_shares_memory, c.shares) << c.what;
    EXPECT_EQ(p->candidate.gpu_bytes, c.bytes) << c.what;
    // Rows without a GPU carry 0 here, which would divide by zero.
    if (c.gbps > 0) {
      EXPECT_DOUBLE_EQ(p->candidate.gpu_seconds_per_layer, double(GiB) / (c.gbps * 1e9)) << c.what;
    }
  }
  // Nothing offered (this device may still plan): no GPU either.
  views.devices[kSelf].accelerators.push_back(gpu(8 * GiB, 300));
  views.telemetry[kSelf].memory_offered_bytes = 0;
  EXPECT_FALSE(profile(kSelf)->candidate.has_gpu());
}

TEST(LayerRatio, StoresClampedFiniteRatiosAndOtherwiseReadsTheStoredOne) {
  std::map<NodeId, double> table;
  const NodeId m = member_id(3);
  // Not marked as measured, so the 2.0 is not stored, and an empty table has nothing to return.
  EXPECT_FALSE(layer_ratio(table, m, false, 2.0));
  // Stored ratios stay within 0.25 to 50: 0.1 is raised, 80 is lowered.
  EXPECT_EQ(layer_ratio(table, m, true, 0.1), 0.25);
  EXPECT_EQ(layer_ratio(table, m, true, 80), 50.0);
  // Such values are dropped and not clamped: 0.0 would otherwise come back as 0.25. The stored 50
  // stays.
  for (double bad : std::vector<double>{0.0, -1.0, INFINITY, NAN})
    EXPECT_EQ(layer_ratio(table, m, true, bad), 50.0) << bad;
  EXPECT_EQ(layer_ratio(table, m, true, 3), 3.0);
  EXPECT_EQ(layer_ratio(table, m, false, 7), 3.0);
}

TEST_F(ProfileFixture, MeasuredStagesAndProbesTeachTheRatio) {
  v1::PlacementPlan plan;
  plan.version = 5;
  v1::ModelRef ref;
  ref.blake3 = hash();
  ref.layer_count = 4;
  plan.model = ref;
  v1::Stage stage;
  stage.node = wire(kOther);
  stage.layer_begin = 0;
  stage.layer_end = 5;  // the output head beyond the layers does not count
  plan.stages.push_back(stage);
  views.current = plan;
  v1::StageLoad load;
  load.plan_version = 5;
  load.layer_begin = 0;
  load.layer_end = 5;
  // About 172 ms. Spread over 4 layers, not the 5 of the range, it is 43 ms a layer against an
  // estimate of 21.5 ms.
  load.ms_per_token = float(1000 * 4 * 2 * estimate());  // twice the estimate over 4 layers
  views.telemetry[kOther].stages = {load};

  auto p = profile(kOther);
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p->own_ratio, 2.0, 1e-6);
  EXPECT_NEAR(p->candidate.cpu_seconds_per_layer, 2 * estimate(), 1e-7);
  EXPECT_NEAR(ratios.at(kOther), 2.0, 1e-6);

  // A stage of another version teaches nothing; the stored ratio is read.
  views.telemetry[kOther].stages[0].plan_version = 4;
  ratios[kOther] = 3.0;
  p = profile(kOther);
  EXPECT_EQ(p->own_ratio, 3.0);
  EXPECT_DOUBLE_EQ(p->candidate.cpu_seconds_per_layer, 3 * estimate());

  // A stage that streams from disk keeps the stored ratio.
  views.telemetry[kOther].stages[0].plan_version = 5;
  // Time spent on the disk would look like a slow processor, so no ratio is learned from such a
  // stage.
  views.current->stages[0].disk_bytes = GiB;
  // The stage took about 172 ms. Less the plain estimate of 86 ms for four layers, without the
  // ratio of 3, 86 ms remain for 1 GiB, or 8e-11 s a byte.
  p = profile(kOther);
  EXPECT_EQ(ratios.at(kOther), 3.0);
  EXPECT_DOUBLE_EQ(p->candidate.cpu_seconds_per_layer, 3 * estimate());
  // ...and its stage time beyond the estimate shows as a slower disk.
  EXPECT_NEAR(p->candidate.disk_seconds_per_byte,
              (load.ms_per_token / 1000 - 4 * estimate()) / double(GiB), 1e-15);

  // A probe of this model teaches the ratio when nothing was measured; extra conversations cost
  // more.
  views.current.reset();
  // With the plan gone, the stage load still in the telemetry is not used, so the probe is the
  // only measurement.
  v1::LayerProbe probe;
  probe.model_blake3 = hash();
  probe.seconds_per_layer = float(4 * estimate());
  probe.seconds_per_extra_token = float(estimate());
  views.telemetry[kOther].probe = probe;
  // The ratio comes from the time of a single conversation, so the extra cost stays out of it; 4
  // replaces the stored 3.
  p = profile(kOther, 3.0);
  EXPECT_NEAR(*p->own_ratio, 4.0, 1e-6);
  // per layer 4e, extra e per further conversation: 4e + 2e.
  EXPECT_NEAR(p->candidate.cpu_seconds_per_layer, 6 * estimate(), 1e-7);

  // A probe of another model does not count.
  views.telemetry[kOther].probe->model_blake3 = Bytes(32, 0);
  // The 4 learned above would otherwise be read back and hide whether the probe was ignored.
  ratios.erase(kOther);
  p = profile(kOther, 3.0);
  EXPECT_FALSE(p->own_ratio);
  EXPECT_DOUBLE_EQ(p->candidate.cpu_seconds_per_layer, estimate());
}

TEST_F(ProfileFixture, GpuStagesTeachNothing) {
  v1::PlacementPlan plan;
  plan.version = 5;
  v1::ModelRef ref;
  ref.blake3 = hash();
  plan.model = ref;
  views.current = plan;
  v1::StageLoad load;
  load.plan_version = 5;
  load.layer_end = 4;
  load.ms_per_token = 100;
  load.gpu_layers_loaded = 1;
  views.telemetry[kOther].stages = {load};
  auto p = profile(kOther);
  EXPECT_FALSE(p->own_ratio);
  // Nothing is stored either, so later calls would not read a ratio from this stage.
  EXPECT_TRUE(ratios.empty());
}

}  // namespace
}  // namespace tavrin::service::planner
