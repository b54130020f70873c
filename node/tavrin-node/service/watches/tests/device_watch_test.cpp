// The leader's watch of the devices of the plan: strikes and the hand-off, the waiting devices and
// their calm, the departures and their reasons, the exclusion back-off and the "no backup" line
// said once; and the running watch of a leader replacing a device that is no member, by its backup
// or by a plan over the members left.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/watches/device_watch.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/fake_handles.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/plan_stage.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::watches;
namespace event = tavrin::service::status::event;
using namespace std::chrono_literals;

namespace {

NodeId node(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return network::NodeKey::from_seed(seed).id();
}

using test_support::wire;

v1::Stage stage_of(const NodeId& id) {
  v1::Stage s;
  s.node = wire(id);
  return s;
}

constexpr std::int64_t kNowMs = 1'800'000'000'000;

v1::Telemetry fresh(std::int64_t age_ms = 0) {
  v1::Telemetry t;
  t.unix_ms = kNowMs - age_ms;
  t.memory_offered_bytes = 1ull << 33;
  return t;
}

// The fault of a part whose engine stopped and is being started again.
void restarting(v1::Telemetry& t, std::uint64_t version) {
  t.stages.clear();
  t.fault.emplace();
  t.fault->plan_version = version;
  t.fault->reason = "the engine stopped (it was killed): starting it again (try 1 of 4)";
}

// The fault of a part that could not be applied.
void cannot_run(v1::Telemetry& t, std::uint64_t version, std::string reason) {
  t.stages.clear();
  t.fault.emplace();
  t.fault->plan_version = version;
  t.fault->reason = std::move(reason);
}

// A plan of version 4 on devices 1 (head), 2 and 3, with a backup plan without device 2.
struct Scene {
  NodeId head = node(1), second = node(2), third = node(3), outside = node(4);
  network::MemberSet members{std::vector<NodeId>{head, second, third, outside}};
  WatchClock::time_point t0 = WatchClock::now();
  WatchMemory memory = fresh_watch_memory(t0);
  v1::PlacementPlan plan;
  std::map<NodeId, v1::Telemetry> telemetry;
  std::ostringstream said, errors;  // what the watch says to the person, and its error lines
  service::core::Output output{said, errors};

  Scene() {
    plan.version = 4;
    plan.stages = {stage_of(head), stage_of(second), stage_of(third)};
    v1::BackupPlan backup;
    backup.gone = wire(second);
    backup.plan.emplace();
    backup.plan->version = 1;
    backup.plan->stages = {stage_of(head), stage_of(third)};
    plan.backups.push_back(backup);
    for (const auto& id : {head, second, third}) {
      telemetry[id] = fresh();
      telemetry[id].stages.emplace_back().plan_version = plan.version;
    }
    note_plan(memory, plan, t0);
  }

  std::optional<Departure> departure(WatchClock::duration since_start) {
    return find_departure(memory, plan, members, telemetry, head, t0 + since_start, kNowMs);
  }
};

struct Watch : ::testing::Test, Scene {};

TEST_F(Watch, StrikesCountUnfitChecksAndTwoInARowHandTheLayersOn) {
  telemetry[second].owner_cpu_load = 0.7f;
  count_strikes(memory.strikes, telemetry);
  EXPECT_EQ(memory.strikes[second], 1u);
  EXPECT_EQ(memory.strikes[third], 0u);
  EXPECT_FALSE(hand_over_unavailable(memory, telemetry, {}, plan, output));  // struck once only
  // A device absent from the copy keeps its count.
  auto without_second = telemetry;
  without_second.erase(second);
  count_strikes(memory.strikes, without_second);
  EXPECT_EQ(memory.strikes[second], 1u);
  count_strikes(memory.strikes, telemetry);
  auto next = hand_over_unavailable(memory, telemetry, {}, plan, output);
  EXPECT_NE(errors.str().find("hands its layers on because its owner is using it: plan 5"),
            std::string::npos);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, 5u);
  ASSERT_TRUE(memory.pending.contains(second));
  EXPECT_FALSE(memory.pending[second].has_value());
  // Fit again: the count starts over.
  telemetry[second].owner_cpu_load = 0.1f;
  count_strikes(memory.strikes, telemetry);
  EXPECT_EQ(memory.strikes[second], 0u);
}

TEST_F(Watch, DeparturesAndTheirReasons) {
  struct Case {
    const char* name;
    void (*change)(Scene&);
    std::chrono::seconds since_start;
    int device = 0;  // 0: nobody departs
    std::string reason;
  };
  const auto never = std::string("its part of the plan never opened");
  const Case cases[] = {
      {"all well", [](Scene&) {}, 200s, 0, ""},
      {"5000 ms old is not silent", [](Scene& w) { w.telemetry[w.second].unix_ms = kNowMs - 5000; },
       20s, 0, ""},
      {"5001 ms old is silent", [](Scene& w) { w.telemetry[w.second].unix_ms = kNowMs - 5001; },
       20s, 2, "it was silent for 5001 ms"},
      // A port that refused shortens the silence; without it a late device (paused, busy) waits.
      {"1501 ms old with a refused port is gone",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 1501;
         w.memory.refused.insert(w.second);
       },
       20s, 2, "it was silent for 1501 ms and its port refuses"},
      {"1500 ms old with a refused port is not",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 1500;
         w.memory.refused.insert(w.second);
       },
       20s, 0, ""},
      {"4999 ms old without a refusal is not",
       [](Scene& w) { w.telemetry[w.second].unix_ms = kNowMs - 4999; }, 20s, 0, ""},
      // Silent to the cluster log as well: it stopped as a whole (paused, hung), and goes once its
      // telemetry is as late as for a refused port, within the grace too. A device that is only
      // busy answers the log and waits out the whole silence.
      {"1501 ms old and unheard by the log is gone",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 1501;
         w.memory.unheard[w.second] = 1500;
       },
       2s, 2, "it was silent for 1501 ms and did not answer the cluster log for 1500 ms"},
      {"1500 ms old and unheard is not",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 1500;
         w.memory.unheard[w.second] = 4000;
       },
       20s, 0, ""},
      {"unheard with fresh telemetry is not", [](Scene& w) { w.memory.unheard[w.second] = 9000; },
       20s, 0, ""},
      // The watch's own stall: what it holds of the others is as old, and it judges no silence
      // until 1.5 s after it.
      {"1.5 s into the watch's start nothing is silent yet",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 1501;
         w.memory.unheard[w.second] = 1500;
       },
       1s, 0, ""},
      {"right after the watch's own stall nothing is silent",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 9000;
         w.memory.unheard[w.second] = 9000;
         w.memory.refused.insert(w.third);
         w.telemetry[w.third].unix_ms = kNowMs - 2000;
         w.memory.awake_since = w.t0 + 19s;
       },
       20s, 0, ""},
      {"1.5 s after its stall it judges again",
       [](Scene& w) {
         w.telemetry[w.second].unix_ms = kNowMs - 9000;
         w.memory.awake_since = w.t0 + 18500ms;
       },
       20s, 2, "it was silent for 9000 ms"},
      {"no telemetry", [](Scene& w) { w.telemetry.erase(w.third); }, 20s, 3,
       "it sent no telemetry"},
      {"no telemetry within the grace", [](Scene& w) { w.telemetry.erase(w.third); }, 9s, 0, ""},
      {"left within the grace", [](Scene& w) { w.memory.left.insert(w.third); }, 0s, 3,
       "it said it leaves"},
      {"no member within the grace", [](Scene& w) { w.members.remove(w.third); }, 0s, 3,
       "it is no member"},
      {"never opened after 179 s", [](Scene& w) { w.telemetry[w.third].stages.clear(); }, 179s, 0,
       ""},
      {"never opened after 180 s", [](Scene& w) { w.telemetry[w.third].stages.clear(); }, 180s, 3,
       never},
      {"an older version's stage is not this plan's",
       [](Scene& w) { w.telemetry[w.third].stages.front().plan_version = 3; }, 180s, 3, never},
      {"still fetching",
       [](Scene& w) {
         w.telemetry[w.third].stages.clear();
         w.telemetry[w.third].fetching.emplace();
       },
       300s, 0, ""},
      {"this node is never judged for its part",
       [](Scene& w) { w.telemetry[w.head].stages.clear(); }, 300s, 0, ""},
      // A part that says it cannot run goes at once, this node's own and the head's included, and
      // from the watch's start: the fault is the device's own word, not a silence.
      {"the head's part cannot run",
       [](Scene& w) { cannot_run(w.telemetry[w.head], 4, "its owner paused sharing"); }, 20s, 1,
       "its part cannot run there: its owner paused sharing"},
      {"a stage's part cannot run",
       [](Scene& w) { cannot_run(w.telemetry[w.third], 4, "no memory is offered"); }, 20s, 3,
       "its part cannot run there: no memory is offered"},
      {"within the grace as well",
       [](Scene& w) { cannot_run(w.telemetry[w.third], 4, "no memory is offered"); }, 0s, 3,
       "its part cannot run there: no memory is offered"},
      {"an older version's fault is not this plan's",
       [](Scene& w) { cannot_run(w.telemetry[w.third], 3, "no memory is offered"); }, 20s, 0, ""},
      {"a fault beside an open stage is the ring's, not the part's",
       [](Scene& w) {
         cannot_run(w.telemetry[w.third], 4, "the ring stopped");
         w.telemetry[w.third].stages.emplace_back().plan_version = 4;
       },
       20s, 0, ""},
      {"an empty fault is none", [](Scene& w) { cannot_run(w.telemetry[w.third], 4, ""); }, 20s, 0,
       ""},
      {"a fault while fetching waits for the fetch",
       [](Scene& w) {
         cannot_run(w.telemetry[w.third], 4, "no holder answered");
         w.telemetry[w.third].fetching.emplace();
       },
       20s, 0, ""},
      {"an engine started again waits its patience",
       [](Scene& w) { restarting(w.telemetry[w.third], 4); }, 20s, 0, ""},
      {"a device gone goes before a part that cannot run",
       [](Scene& w) {
         cannot_run(w.telemetry[w.head], 4, "no memory is offered");
         w.members.remove(w.third);
       },
       0s, 3, "it is no member"},
      {"the first stage in order",
       [](Scene& w) {
         w.telemetry.erase(w.third);
         w.telemetry.erase(w.second);
       },
       20s, 2, "it sent no telemetry"},
      {"a stage id that is no key is skipped",
       [](Scene& w) {
         w.plan.stages[1].node->ed25519_public_key.resize(31);
         w.telemetry.erase(w.second);
       },
       20s, 0, ""},
  };
  for (const auto& c : cases) {
    Scene w;
    c.change(w);
    auto found = w.departure(c.since_start);
    ASSERT_EQ(found.has_value(), c.device != 0) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->device, node(static_cast<std::uint8_t>(c.device))) << c.name;
    EXPECT_EQ(found->reason, c.reason) << c.name;
  }
}

// A stage whose engine is being started again keeps its window while the restart's first tries
// may bring it back; past that, or with no restart of this plan, the usual rules judge it.
TEST_F(Watch, AStageWhoseEngineRestartsGoesOnOnlyOnceItStaysDown) {
  const std::string reason = "its engine is being started again";
  const auto sweep = [&](WatchClock::duration at) {
    note_restarts(memory, plan, telemetry, t0 + at);
  };
  restarting(telemetry[third], 4);
  sweep(20s);
  sweep(21s);  // seen again: the first moment stands
  EXPECT_FALSE(departure(34s));
  auto gone = departure(35s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->device, third);
  EXPECT_EQ(gone->reason, reason);

  // Back with a stage open, then down again: the wait starts over.
  telemetry[third].stages.emplace_back().plan_version = 4;
  sweep(36s);
  EXPECT_FALSE(departure(36s));
  telemetry[third].stages.clear();
  sweep(40s);
  EXPECT_FALSE(departure(54s));
  EXPECT_TRUE(departure(55s));

  // A restart of an older plan's engine is none of this plan's.
  restarting(telemetry[third], 3);
  sweep(60s);
  EXPECT_FALSE(departure(100s));

  // A new plan version starts every wait over.
  restarting(telemetry[third], 4);
  sweep(100s);
  plan.version = 5;
  restarting(telemetry[third], 5);
  note_plan(memory, plan, t0 + 110s);
  sweep(110s);
  EXPECT_FALSE(departure(120s));
  EXPECT_TRUE(departure(125s));
}

TEST_F(Watch, APartThatNeverOpenedIsExcludedForLongerEachTime) {
  EXPECT_EQ(exclusion_length(1), 600s);
  const Departure gone{second, "its part of the plan never opened"};
  const std::chrono::seconds expected[] = {600s, 1200s, 2400s, 4800s, 4800s};
  for (auto length : expected) {
    memory.pending[second] = t0;
    auto next = replace_departed(memory, plan, gone, t0, output);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->version, 5u);
    EXPECT_TRUE(next->backups.empty());
    EXPECT_EQ(memory.excluded[second].until - t0, length);
    EXPECT_FALSE(memory.pending.contains(second));
  }
  EXPECT_NE(errors.str().find("left (its part of the plan never opened): plan 5 takes over\n"),
            std::string::npos);
  EXPECT_EQ(said.str(), "");
  // A part that could not run waits for a share again, as a device handed on does.
  memory.pending.erase(second);
  auto unrun = replace_departed(
      memory, plan, Departure{second, "its part cannot run there: no memory is offered"}, t0,
      output);
  ASSERT_TRUE(unrun);
  EXPECT_TRUE(memory.pending.contains(second));
  EXPECT_EQ(memory.excluded[second].count, 5u);
  // Another reason excludes nothing.
  auto other = replace_departed(memory, plan, Departure{second, "it is no member"}, t0, output);
  ASSERT_TRUE(other);
  EXPECT_EQ(memory.excluded[second].count, 5u);
}

// A window handed on while its engine restarts keeps its device out of no plan: once its engine
// no longer restarts and ten seconds have passed, the device is planned in again.
TEST_F(Watch, ADeviceWhoseEngineRestartedIsPlannedInOnceItIsBack) {
  auto next = replace_departed(memory, plan, Departure{second, "its engine is being started again"},
                               t0, output);
  ASSERT_TRUE(next);
  EXPECT_FALSE(is_excluded(memory, second, t0));
  ASSERT_TRUE(memory.restarting.contains(second));
  plan = *next;  // without device 2

  struct Case {
    const char* name;
    void (*change)(Scene&);
    WatchClock::duration after;
    bool back;
  };
  const Case cases[] = {
      {"back, ten seconds on", [](Scene&) {}, 10s, true},
      {"back, too soon", [](Scene&) {}, 9s, false},
      {"still restarting", [](Scene& w) { restarting(w.telemetry[w.second], 5); }, 30s, false},
      {"silent", [](Scene& w) { w.telemetry[w.second].unix_ms = kNowMs - 5001; }, 30s, false},
      {"unfit", [](Scene& w) { w.telemetry[w.second].owner_cpu_load = 0.9f; }, 30s, false},
      {"struck", [](Scene& w) { w.memory.strikes[w.second] = 1; }, 30s, false},
  };
  for (const auto& c : cases) {
    Scene w;
    w.plan = plan;
    w.memory.restarting = memory.restarting;
    w.telemetry[w.second].stages.clear();
    w.telemetry[w.second].fault.emplace().plan_version = 5;  // it followed the plan without it
    c.change(w);
    auto back = take_restarted_device(w.memory, w.plan, w.telemetry, t0 + c.after, kNowMs);
    EXPECT_EQ(back.has_value(), c.back) << c.name;
    EXPECT_EQ(w.memory.restarting.contains(w.second), !c.back) << c.name;
  }
  // A plan that names the device again ends its wait.
  Scene w;
  w.memory.restarting = memory.restarting;
  EXPECT_FALSE(take_restarted_device(w.memory, w.plan, w.telemetry, t0 + 30s, kNowMs));
  EXPECT_TRUE(w.memory.restarting.empty());
}

TEST_F(Watch, WithoutABackupTheLineIsSaidOncePerVersionAndDevice) {
  const std::string line =
      "tavrin: " + third.short_text() + " left and no backup plan holds the model without it\n";
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(replace_departed(memory, plan, Departure{third, "it is no member"}, t0, output));
  EXPECT_EQ(errors.str(), line);
  plan.version = 5;
  plan.backups.front().plan.reset();  // a backup without a plan holds nothing either
  errors.str("");
  EXPECT_FALSE(replace_departed(memory, plan, Departure{third, "it is no member"}, t0, output));
  EXPECT_FALSE(replace_departed(memory, plan, Departure{second, "it is no member"}, t0, output));
  EXPECT_EQ(errors.str(), line + "tavrin: " + second.short_text() +
                              " left and no backup plan holds the model without it\n");
  EXPECT_EQ(said.str(), "");
}

TEST_F(Watch, WaitingDevicesTakeAShareAfterTwoMinutesOfCalm) {
  plan.mode = v1::PLAN_MODE_EVERY_DEVICE;
  const NodeId stranger = node(5), stale = node(6), shut_out = node(7);
  members.add(stale);
  members.add(shut_out);
  telemetry[outside] = fresh(1000);
  telemetry[stranger] = fresh();   // no member
  telemetry[stale] = fresh(6000);  // too old
  telemetry[shut_out] = fresh();
  memory.excluded[shut_out] = Exclusion{1, t0 + 600s};
  update_pending(memory, plan, telemetry, members, t0, kNowMs);
  ASSERT_EQ(memory.pending.size(), 1u);
  EXPECT_EQ(memory.pending.begin()->first, outside);
  EXPECT_EQ(memory.pending[outside], t0);
  EXPECT_FALSE(take_calm_device(memory, t0 + 119s));
  // A strike restarts the calm.
  memory.strikes[outside] = 1;
  update_pending(memory, plan, telemetry, members, t0 + 60s, kNowMs);
  EXPECT_FALSE(memory.pending[outside].has_value());
  memory.strikes[outside] = 0;
  update_pending(memory, plan, telemetry, members, t0 + 70s, kNowMs);
  EXPECT_FALSE(take_calm_device(memory, t0 + 189s));
  EXPECT_EQ(take_calm_device(memory, t0 + 190s), outside);
  EXPECT_TRUE(memory.pending.empty());
  // Outside EveryDevice nobody new waits; planned and excluded devices leave the waiting list.
  plan.mode = v1::PLAN_MODE_LATENCY;
  memory.pending[third];
  memory.pending[shut_out];
  update_pending(memory, plan, telemetry, members, t0 + 200s, kNowMs);
  EXPECT_TRUE(memory.pending.empty());
}

TEST_F(Watch, ALeaveNoticeRunsTheChecksAndTelemetryTakesItBack) {
  EXPECT_TRUE(note_notice(memory, event::Left{third}));
  EXPECT_TRUE(memory.left.contains(third));
  EXPECT_FALSE(note_notice(memory, event::Joined{third}));
  EXPECT_FALSE(note_notice(memory, event::Telemetry{third, fresh()}));
  EXPECT_FALSE(memory.left.contains(third));
}

// The devices whose port is asked: stages other than this node, late by more than 1.5 s, past the
// grace, not refused already and still heard by the cluster log; telemetry takes a refusal back.
TEST_F(Watch, LateStagesAreAskedWhetherTheirPortRefuses) {
  const auto after_grace = t0 + 20s;
  EXPECT_TRUE(suspects(memory, plan, telemetry, head, after_grace, kNowMs).empty());
  telemetry[head].unix_ms = kNowMs - 3000;  // this node is never asked about itself
  telemetry[second].unix_ms = kNowMs - 1500;
  telemetry[third].unix_ms = kNowMs - 1501;
  EXPECT_EQ(suspects(memory, plan, telemetry, head, after_grace, kNowMs),
            std::vector<NodeId>{third});
  EXPECT_TRUE(suspects(memory, plan, telemetry, head, t0 + 9s, kNowMs).empty());
  // Stopped as a whole, it goes without the question.
  memory.unheard[third] = 1600;
  EXPECT_TRUE(suspects(memory, plan, telemetry, head, after_grace, kNowMs).empty());
  memory.unheard.clear();
  memory.refused.insert(third);
  EXPECT_TRUE(suspects(memory, plan, telemetry, head, after_grace, kNowMs).empty());
  EXPECT_FALSE(note_notice(memory, event::Telemetry{third, fresh()}));
  EXPECT_FALSE(memory.refused.contains(third));
}

// The stages that the cluster log has not heard from for 1.5 s, this node aside, while it hears
// another member: a log that hears nobody is itself behind. Following no other member, the
// watch's own timer tells. Each look starts afresh.
TEST_F(Watch, StagesUnheardByTheClusterLogAreNotedWhileItHearsAnother) {
  using Quiet = std::map<NodeId, std::int64_t>;
  note_unheard(memory, plan, {{head, 5000}, {second, 1499}, {third, 1500}, {outside, 499}}, head);
  EXPECT_EQ(memory.unheard, (Quiet{{third, 1500}}));
  // The other stage is the one heard.
  note_unheard(memory, plan, {{second, 2000}, {third, 100}}, head);
  EXPECT_EQ(memory.unheard, (Quiet{{second, 2000}}));
  // Nobody heard within 0.5 s: this node lags, and nobody is noted.
  note_unheard(memory, plan, {{second, 2000}, {third, 1800}, {outside, 500}}, head);
  EXPECT_TRUE(memory.unheard.empty());
  // A member alone beside this node: noted unless the watch's own timer came late.
  note_unheard(memory, plan, {{second, 2000}}, head);
  EXPECT_EQ(memory.unheard, (Quiet{{second, 2000}}));
  memory.late = kLagged;
  note_unheard(memory, plan, {{second, 2000}}, head);
  EXPECT_TRUE(memory.unheard.empty());
}

// The cluster log of a leader alone: every plan written is kept, and the board follows it as it
// follows the agreed state.
class LeaderLog final : public PlanLog {
 public:
  explicit LeaderLog(service::core::PlanBoard board) : board_(std::move(board)) {}
  bool leads() const override { return true; }
  std::map<NodeId, std::int64_t> quiet_ms() const override { return {}; }
  network::Task<std::optional<std::string>> write_plan(v1::PlacementPlan plan) override {
    written.push_back(plan);
    board_.publish(std::move(plan));
    co_return std::nullopt;
  }
  std::vector<v1::PlacementPlan> written;

 private:
  service::core::PlanBoard board_;
};

// A computer alone in its cluster that leads it: its own description and telemetry, its model
// store (none: no model is planned again) and the watch's lines.
struct Leading {
  NodeId self = network::NodeKey::generate().id();
  service::core::PlanBoard board;
  std::shared_ptr<LeaderLog> log = std::make_shared<LeaderLog>(board);
  std::shared_ptr<service::status::EventChannel> events =
      std::make_shared<service::status::EventChannel>();
  std::shared_ptr<service::status::Named<std::map<NodeId, v1::Telemetry>>> telemetry =
      std::make_shared<service::status::Named<std::map<NodeId, v1::Telemetry>>>("telemetry");
  std::shared_ptr<network::MemberSet> members =
      std::make_shared<network::MemberSet>(std::vector<NodeId>{self});
  std::shared_ptr<store::ModelStore> models;
  v1::DeviceInfo device;
  std::ostringstream said, errors;

  explicit Leading(boost::asio::any_io_executor executor) : board(executor) {
    device.id = wire(self);
    device.name = "desk";
    device.platform = v1::PLATFORM_LINUX;
    device.memory_total_bytes = 1ull << 33;
    v1::Accelerator cpu;
    cpu.backend = v1::BACKEND_CPU;
    cpu.name = "cpu";
    cpu.measured_bandwidth_gbps = 50;
    device.accelerators.push_back(cpu);
    telemetry->with([&](auto& t) { t[self] = own_telemetry(); });
  }
  v1::Telemetry own_telemetry() const {
    v1::Telemetry t;
    t.node = wire(self);
    t.unix_ms = now_unix_ms();
    t.memory_offered_bytes = 1ull << 33;
    t.thermal = v1::THERMAL_STATE_NOMINAL;
    return t;
  }
  DeviceWatchSource source() {
    return [this]() -> std::optional<DeviceWatchParts> {
      return DeviceWatchParts{
          .self = self,
          .log = log,
          .board = board,
          .events = events,
          .telemetry = telemetry,
          .peers = test_support::fake_peers(members),
          .models = models,
          .layer_ratios = std::make_shared<service::planner::LayerRatios>("layer ratios"),
          .output = service::core::Output(said, errors),
          .views =
              [this] {
                service::planner::PlanningViews v;
                v.self = self;
                v.members = members->list();
                v.devices[self] = device;
                v.telemetry[self] = own_telemetry();
                v.current = board.current();
                v.now_ms = now_unix_ms();
                return v;
              },
          .gossip_plan = [](v1::PlacementPlan) -> network::Task<void> { co_return; }};
    };
  }
  // Runs the watch until it wrote a plan of `version` (or 15 s passed), then stops the service's
  // events, which ends it.
  network::Task<std::optional<v1::PlacementPlan>> watch_until(std::uint64_t version) {
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskGroup watch(executor);
    watch.spawn(device_watch_task(source(), 50ms));
    std::optional<v1::PlacementPlan> taken;
    for (int i = 0; i < 300 && !taken; ++i) {
      for (const auto& p : log->written)
        if (p.version == version) taken = p;
      if (!taken) co_await network::sleep_for(50ms);
    }
    events->close();
    co_await watch.close();
    co_return taken;
  }
};

// The leader's watch replaces a stage device that is no member by the backup plan without it, as
// the next version, made by itself whoever made the plan before.
TEST(DeviceWatchTask, TheLeaderReplacesADeviceThatIsNoMember) {
  test_support::run_async([]() -> network::Task<void> {
    Leading home(co_await boost::asio::this_coro::executor);
    const NodeId self = home.self, stranger = network::NodeKey::generate().id();
    v1::PlacementPlan plan;
    plan.version = 7;
    plan.stages = {stage_of(self), stage_of(stranger)};
    plan.source = wire(stranger);  // made by a leader that is gone
    v1::BackupPlan backup;
    backup.gone = wire(stranger);
    backup.plan.emplace();
    backup.plan->stages = {stage_of(self)};
    plan.backups.push_back(backup);
    EXPECT_TRUE(home.board.publish(plan));
    auto taken = co_await home.watch_until(8);
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->stages.size(), 1u);
    EXPECT_TRUE(taken->backups.empty());
    EXPECT_EQ(taken->source, wire(self));  // the leader that wrote it re-plans it later
    EXPECT_NE(home.errors.str().find("tavrin: " + stranger.short_text() +
                                     " left (it is no member): plan 8 takes over"),
              std::string::npos)
        << home.errors.str();
  });
}

// No backup holds the model without a stage that left: the leader plans the model again over the
// members left, though another leader made the plan, and names itself the new plan's maker.
TEST(DeviceWatchTask, WithoutABackupTheLeaderPlansTheModelAgainOverTheMembersLeft) {
  const test_support::FixtureModel model(6, 7);
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    Leading home(co_await boost::asio::this_coro::executor);
    auto opened = store::open_model_store_in(dir.path / "models");
    CO_ASSERT_TRUE(opened.has_value());
    home.models = std::make_shared<store::ModelStore>(std::move(*opened));
    auto imported = store::import_model_file(*home.models, model.model, {});
    CO_ASSERT_TRUE(imported.has_value());
    const NodeId self = home.self, stranger = network::NodeKey::generate().id();
    v1::PlacementPlan plan;
    plan.version = 7;
    plan.model.emplace().name = "tiny";
    plan.model->blake3.assign(imported->hash.bytes.begin(), imported->hash.bytes.end());
    plan.stages = {stage_of(self), stage_of(stranger)};
    plan.source = wire(stranger);
    EXPECT_TRUE(home.board.publish(plan));
    auto taken = co_await home.watch_until(8);
    const auto printed = home.errors.str();
    store::close_model_store(*home.models);
    if (!taken) std::cerr << printed;
    CO_ASSERT_TRUE(taken.has_value());
    CO_ASSERT_TRUE(!taken->stages.empty());
    for (const auto& s : taken->stages) EXPECT_EQ(s.node, wire(self));
    EXPECT_EQ(taken->model->blake3, plan.model->blake3);
    EXPECT_EQ(taken->source, wire(self));
    EXPECT_NE(
        printed.find("tavrin: " + stranger.short_text() +
                     " left (it is no member): plan 8 places the model over the members left"),
        std::string::npos)
        << printed;
  });
}

}  // namespace
