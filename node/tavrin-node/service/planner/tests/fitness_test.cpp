// Device fitness: the four tests and their reasons, the hand-off to a backup plan and its warning,
// and the objective chosen for a running plan.
#include "tavrin/service/planner/fitness.hpp"

#include <gtest/gtest.h>

#include <array>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/entries.hpp"
#include "tavrin/test_support/plan_stage.hpp"

namespace tavrin::service::planner {
namespace {

// The seed is zero but for its first byte, so each n gives a fixed id of its own. Ids come from
// keys, so their order in a map need not follow n.
NodeId node(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return network::NodeKey::from_seed(seed).id();
}

using test_support::stage;
using test_support::wire;

// Passes every test with room to spare, so a case changes only what it is about. No power state is
// set, which leaves no battery to judge.
v1::Telemetry fit() {
  v1::Telemetry t;
  t.memory_offered_bytes = 8ull << 30;
  t.owner_cpu_load = 0.1f;
  t.thermal = v1::THERMAL_STATE_NOMINAL;
  return t;
}

v1::PowerState battery(float fraction, bool charging) {
  v1::PowerState p;
  p.on_battery = true;
  p.charging = charging;
  p.battery_fraction = fraction;
  return p;
}

// The table pins the order in which failures are named: memory offered, then the owner's load,
// then heat. A fit device still gets the fallback reason, so the text alone does not tell fit from
// unfit.
TEST(Fitness, TestsInOrderAndTheirReasons) {
  struct Case {
    const char* name;
    void (*change)(v1::Telemetry&);
    bool unfit;
    const char* reason;
  };
  const Case cases[] = {
      {"fit", [](v1::Telemetry&) {}, false, "it is busy"},
      {"nothing offered", [](v1::Telemetry& t) { t.memory_offered_bytes = 0; }, true,
       "its owner paused it or its hours ended"},
      {"nothing offered wins over critical heat",
       [](v1::Telemetry& t) {
         t.memory_offered_bytes = 0;
         t.thermal = v1::THERMAL_STATE_CRITICAL;
       },
       true, "its owner paused it or its hours ended"},
      {"owner at exactly half", [](v1::Telemetry& t) { t.owner_cpu_load = 0.5f; }, true,
       "its owner is using it"},
      {"owner just below half", [](v1::Telemetry& t) { t.owner_cpu_load = 0.49f; }, false,
       "it is busy"},
      {"fair heat", [](v1::Telemetry& t) { t.thermal = v1::THERMAL_STATE_FAIR; }, false,
       "it is busy"},
      {"serious heat", [](v1::Telemetry& t) { t.thermal = v1::THERMAL_STATE_SERIOUS; }, true,
       "it runs hot"},
      {"owner busy and hot",
       [](v1::Telemetry& t) {
         // Load and heat are both past their bounds, so only the order of the tests decides the
         // reason.
         t.owner_cpu_load = 0.9f;
         t.thermal = v1::THERMAL_STATE_CRITICAL;
       },
       true, "its owner is using it"},
      {"15% and charging", [](v1::Telemetry& t) { t.power = battery(0.15f, true); }, false,
       "it is busy"},
      {"15% unplugged", [](v1::Telemetry& t) { t.power = battery(0.15f, false); }, true,
       "its battery is low"},
      {"exactly 20% unplugged", [](v1::Telemetry& t) { t.power = battery(0.2f, false); }, false,
       "it is busy"},
      {"low figure on mains",
       [](v1::Telemetry& t) {
         // 5% unplugged would be unfit; clearing on_battery is what makes it fit, so the fraction
         // counts only while the device runs on its battery.
         t.power = battery(0.05f, false);
         t.power->on_battery = false;
       },
       false, "it is busy"},
  };
  for (const auto& c : cases) {
    auto t = fit();
    c.change(t);
    EXPECT_EQ(device_unfit(t), c.unfit) << c.name;
    EXPECT_EQ(unfit_reason(&t), c.reason) << c.name;
  }
  // Without telemetry to read, the reason is the fallback and not an error.
  EXPECT_EQ(unfit_reason(nullptr), "it is busy");
}

// A running plan of version 7 on devices 1 (head, layers 0-4), 2 (4-8) and 3 (8-12), with backups
// without device 2 (its layers split between the others) and without the head; each device on a
// computer of its own.
struct Scene {
  NodeId head = node(1), second = node(2), third = node(3);
  v1::PlacementPlan running;
  std::map<NodeId, v1::Telemetry> telemetry;
  std::map<NodeId, v1::DeviceInfo> devices;
  // Set by hand in each test; a device needs two before it hands its layers on.
  std::map<NodeId, std::uint32_t> strikes;
  // A check adds the device that gave up its layers.
  std::set<NodeId> handed;
  // Version and device of the last warning. It outlives a check, which is how a repeated line is
  // held back.
  LastWarning warning;
  std::string said;  // the lines of the checks

  Scene() {
    running.version = 7;
    running.stages = {stage(head, 0, 4), stage(second, 4, 8), stage(third, 8, 12)};
    std::uint8_t n = 0;
    for (const auto& id : {head, second, third}) {
      telemetry[id] = fit();
      devices[id].computer = "computer-" + std::to_string(++n);
    }
    // Twelve layers over two devices make six each: the head grows from 0-4 to 0-6 and the third
    // from 8-12 to 6-12, so both gain layers. The cases about shared computers rest on this.
    backup_without(second, {stage(head, 0, 6), stage(third, 6, 12)});
    running.backups.front().plan->backups.push_back(running.backups.front());  // never passed on
    backup_without(head, {stage(second, 0, 6), stage(third, 6, 12)});
  }
  void backup_without(const NodeId& gone, std::vector<v1::Stage> stages) {
    v1::PlacementPlan without;
    // Far from the running version, so a hand-off that kept the backup's own number would show:
    // the next plan must be 7 + 1 = 8.
    without.version = 99;
    without.stages = std::move(stages);
    v1::BackupPlan backup;
    backup.gone = wire(gone);
    backup.plan = without;
    // Replaces an earlier backup for the same device, so there is at most one, and the new one is
    // at the back, where a case can go on changing it.
    std::erase_if(running.backups,
                  [&](const v1::BackupPlan& b) { return entry_names(b.gone, gone); });
    running.backups.push_back(backup);
  }
  // Returns the plan to run next without installing it: running stays at its version, so a second
  // check starts from the same plan, while handed, warning and said carry over.
  std::optional<v1::PlacementPlan> check() {
    return hand_off_check(telemetry, devices, running, strikes, handed, warning,
                          [this](std::string_view line) { said += line; });
  }
};

// Scene is a base of its own so that a table test can also build a new one for each case.
struct HandOff : ::testing::Test, Scene {};

TEST_F(HandOff, TwoStrikesHandTheWindowToTheBackup) {
  telemetry[second].owner_cpu_load = 0.8f;
  // One strike is not enough, even though the device is unfit right now.
  strikes[second] = 1;
  EXPECT_FALSE(check());
  EXPECT_TRUE(handed.empty());
  strikes[second] = 2;
  said.clear();
  auto next = check();
  const auto printed = said;
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, 8u);
  // The backup carried a nested one, so this shows that it is stripped and not merely absent.
  EXPECT_TRUE(next->backups.empty());
  EXPECT_EQ(next->stages.size(), 2u);
  EXPECT_EQ(handed, std::set<NodeId>{second});
  EXPECT_EQ(printed, "tavrin: " + second.text().substr(0, 10) +
                         " hands its layers on because its owner is using it: plan 8\n");
}

TEST_F(HandOff, TheHeadIsHandedOnAsAnyStageAndOnlyTheFirstStageGoes) {
  telemetry[head].memory_offered_bytes = 0;  // its owner paused it
  strikes[head] = 2;
  auto next = check();
  ASSERT_TRUE(next);
  EXPECT_EQ(handed, std::set<NodeId>{head});
  EXPECT_FALSE(entry_names(next->stages.front().node, head));
  EXPECT_NE(said.find("because its owner paused it or its hours ended: plan 8"), std::string::npos)
      << said;
  // Only the record and the strikes are reset; running is still version 7, so the second hand-off
  // is plan 8 again.
  handed.clear();
  strikes[head] = 0;
  strikes[third] = 2;
  strikes[second] = 2;
  said.clear();
  next = check();
  const auto printed = said;
  ASSERT_TRUE(next);  // device 2 comes first in stage order and has a backup
  EXPECT_EQ(handed, std::set<NodeId>{second});
  // Fit again by now: the reason falls back to busy.
  EXPECT_NE(printed.find("because it is busy: plan 8"), std::string::npos) << printed;
}

// Members that share a computer share its owner: moving the layers of a member unfit for its
// owner's load to another member of that computer frees nothing, so that backup does not take over.
TEST_F(HandOff, TheOwnersLoadHandsOnOnlyToMembersOfOtherComputers) {
  struct Case {
    const char* name;
    void (*change)(Scene&);
    bool handed;
  };
  const Case cases[] = {
      {"each on a computer of its own", [](Scene&) {}, true},
      {"all on one computer",
       [](Scene& h) {
         for (auto& [id, d] : h.devices) d.computer = "one";
       },
       false},
      {"the head shares the computer and gains layers",
       [](Scene& h) { h.devices[h.head].computer = h.devices[h.second].computer; }, false},
      {"the head shares the computer and another computer takes them all",
       [](Scene& h) {
         h.devices[h.head].computer = h.devices[h.second].computer;
         // The head keeps its 0-4 and the third grows from 8-12 to 4-12, so nothing new lands on
         // the shared computer.
         h.backup_without(h.second, {stage(h.head, 0, 4), stage(h.third, 4, 12)});
       },
       true},
      {"a replica on the computer takes them",
       [](Scene& h) {
         h.devices[h.head].computer = h.devices[h.second].computer;
         h.backup_without(h.second, {stage(h.head, 0, 4), stage(h.third, 4, 12)});
         // The head's stage gains nothing, but its replica would run 4-8, the very layers device 2
         // gives up, on the same computer.
         auto& replica = h.running.backups.back().plan->replicas.emplace_back();
         replica.node = wire(h.head);
         replica.layer_begin = 4;
         replica.layer_end = 8;
       },
       false},
      {"the backup drops a replica that the computer ran",
       [](Scene& h) {
         for (auto& [id, d] : h.devices) d.computer = "one";
         // With this replica the computer runs 12 + 4 = 16 layers, and 12 under the backup. The
         // total falls, yet the hand-off is refused: the saving comes from the dropped replica and
         // not from moving device 2's layers.
         auto& replica = h.running.replicas.emplace_back();
         replica.node = wire(h.third);
         replica.layer_begin = 0;
         replica.layer_end = 4;
       },
       false},
      {"members that tell no computer share none",
       [](Scene& h) {
         // Empty names are equal strings, yet they must not count as one computer.
         for (auto& [id, d] : h.devices) d.computer.clear();
       },
       true},
      {"paused as well: the member itself frees its memory",
       [](Scene& h) {
         for (auto& [id, d] : h.devices) d.computer = "one";
         // No memory offered is tested before the load, so the reason is no longer the owner's
         // load and the shared computer does not matter.
         h.telemetry[h.second].memory_offered_bytes = 0;
       },
       true},
  };
  for (const auto& c : cases) {
    // A new scene for each case, so neither its changes nor the last warning reach the next one.
    Scene h;
    h.telemetry[h.second].owner_cpu_load = 0.9f;
    h.strikes[h.second] = 2;
    c.change(h);
    auto next = h.check();
    EXPECT_EQ(next.has_value(), c.handed) << c.name << ": " << h.said;
    EXPECT_EQ(h.handed.contains(h.second), c.handed) << c.name;
    if (!c.handed)
      EXPECT_EQ(h.said, "tavrin: " + h.second.text().substr(0, 10) +
                            " should hand its layers on because its owner is using it, but only "
                            "members of its own computer could take them\n")
          << c.name;
  }
}

// A member that cannot hand on does not hold back a later one that can; the line is said once.
TEST_F(HandOff, AStageThatCannotHandOnLeavesTheNextToGo) {
  for (auto& [id, d] : devices) d.computer = "one";
  // The head and device 2 still share a computer, and the backup gives the head two more layers,
  // so device 2 is refused.
  devices[third].computer = "other";
  telemetry[second].owner_cpu_load = 0.9f;
  telemetry[third].thermal = v1::THERMAL_STATE_CRITICAL;
  strikes[second] = strikes[third] = 2;
  EXPECT_FALSE(check());  // no backup without the third
  // The same version and device again, so nothing is said. The third has no backup either, but
  // only device 2, first in stage order, gets a line.
  EXPECT_FALSE(check());
  EXPECT_EQ(said, "tavrin: " + second.text().substr(0, 10) +
                      " should hand its layers on because its owner is using it, but only "
                      "members of its own computer could take them\n");
  // Device 2 is given 4-12 although its owner is busy: the load of a member that takes layers does
  // not stop the hand-off.
  backup_without(third, {stage(head, 0, 4), stage(second, 4, 12)});
  auto next = check();
  ASSERT_TRUE(next);
  EXPECT_EQ(handed, std::set<NodeId>{third});
}

TEST_F(HandOff, WithoutABackupWarnsOncePerVersionAndDevice) {
  // The bound of two strikes is a minimum, so three count as well.
  strikes[third] = 3;
  telemetry[third].thermal = v1::THERMAL_STATE_CRITICAL;
  const std::string line =
      "tavrin: " + third.text().substr(0, 10) +
      " should hand its layers on because it runs hot, but no backup holds them\n";
  said.clear();
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_EQ(said, line);
  // The warning is remembered by version and device, so a new version makes it due again.
  running.version = 8;
  said.clear();
  EXPECT_FALSE(check());
  EXPECT_EQ(said, line);
  EXPECT_TRUE(handed.empty());
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->first, 8u);
  EXPECT_EQ(warning->second, third);
}

TEST_F(HandOff, ABackupWithoutAPlanOrWithAShortIdNeverTakesOver) {
  strikes[second] = 2;
  // The front backup is the one without device 2; it still names the device but has nothing to
  // run.
  running.backups.front().plan.reset();
  v1::BackupPlan shortened = running.backups.front();
  // One byte short of an Ed25519 key's 32, so the id names no device. This backup does get a plan,
  // which leaves the id as the only thing that rules it out.
  shortened.gone->ed25519_public_key.pop_back();
  shortened.plan = running;
  running.backups.push_back(shortened);
  said.clear();
  EXPECT_FALSE(check());
  EXPECT_NE(said.find("but no backup holds them"), std::string::npos);
}

TEST(Objective, FromTheModeOrTheLoadOfThisVersion) {
  v1::PlacementPlan plan;
  plan.version = 5;
  std::map<NodeId, v1::Telemetry> telemetry;
  const std::pair<v1::PlanMode, std::uint8_t> modes[] = {{v1::PLAN_MODE_LATENCY, 0},
                                                         {v1::PLAN_MODE_CAPACITY, 0},
                                                         {v1::PLAN_MODE_THROUGHPUT, 1},
                                                         {v1::PLAN_MODE_EVERY_DEVICE, 2},
                                                         {v1::PLAN_MODE_UNSPECIFIED, 0}};
  for (auto [mode, objective] : modes) {
    plan.mode = mode;
    EXPECT_EQ(choose_objective(telemetry, plan), objective) << static_cast<int>(mode);
  }
  plan.mode = v1::PLAN_MODE_UNSPECIFIED;
  v1::StageLoad load;
  load.plan_version = 4;  // an older plan's load does not count
  load.busy_fraction = 0.9f;
  // Stored as a copy, so later changes to load make new entries and leave the earlier ones as they
  // were.
  telemetry[node(1)].stages.push_back(load);
  EXPECT_EQ(choose_objective(telemetry, plan), 0);
  load.plan_version = 5;
  load.busy_fraction = 0.59f;
  telemetry[node(2)].stages.push_back(load);
  EXPECT_EQ(choose_objective(telemetry, plan), 0);
  load.busy_fraction = 0.6f;
  // Device 2 now has 0.59 and 0.6 side by side; one stage at the bound is enough.
  telemetry[node(2)].stages.push_back(load);
  EXPECT_EQ(choose_objective(telemetry, plan), 1);
  plan.mode = v1::PLAN_MODE_LATENCY;  // a set mode decides alone
  EXPECT_EQ(choose_objective(telemetry, plan), 0);
}

}  // namespace
}  // namespace tavrin::service::planner
