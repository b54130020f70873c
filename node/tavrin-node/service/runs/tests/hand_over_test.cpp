// What applying a plan does with the part that runs now, from the parts that real plans give two
// members and a third: no engine, no store, no clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/runs/drain.hpp"
#include "tavrin/service/runs/hand_over.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/test_support/plan_stage.hpp"

// Its helpers have a namespace of their own: the tests of this folder build as one.
namespace tavrin::service::runs::hand_over_cases {
namespace {

const NodeId kA = network::NodeKey::generate().id();
const NodeId kB = network::NodeKey::generate().id();
const NodeId kC = network::NodeKey::generate().id();
constexpr std::uint32_t kLayers = 6;

using test_support::replica;
using test_support::stage;
using test_support::wire;

v1::PlacementPlan plan_of(std::uint64_t version, std::vector<v1::Stage> stages,
                          std::uint8_t model = 1) {
  v1::PlacementPlan p;
  p.version = version;
  p.model = v1::ModelRef{.name = "m", .blake3 = Bytes(32, model), .layer_count = kLayers};
  p.stages = std::move(stages);
  p.context = 512;
  return p;
}

// A head on A (layers 0..3 and the output layer), B runs 3..6.
const v1::PlacementPlan kRing = plan_of(1, {stage(kA, 0, 3), stage(kB, 3, kLayers)});

// What the device adds to the engine of its part: its threads, the memory its owner offers and
// its cap on the layers a part puts on the GPU.
struct Device {
  std::uint32_t threads = 4;
  std::uint64_t memory = std::uint64_t{1} << 30;
  std::uint32_t gpu_cap = UINT32_MAX;
};

EngineSetup setup_on(const Device& device, const v1::PlacementPlan& plan, const PlanPart& part) {
  auto s = engine_setup_of(plan, part, device.gpu_cap);
  s.threads = device.threads;
  s.memory_allowance = device.memory;
  return s;
}

// A device that runs its part of `from` (with an engine, unless `engine` is false) and gets `to`;
// it added `then` to the running engine and adds `now` to the one the new part needs.
PartChange change(const v1::PlacementPlan& from, const v1::PlacementPlan& to, const NodeId& node,
                  bool fits_beside = false, bool engine = true, const Device& then = {},
                  const Device& now = {}) {
  const auto running_part = part_of_plan(from, node);
  const auto next = part_of_plan(to, node);
  const Bytes now_hash = from.model->blake3, next_hash = to.model->blake3;
  std::optional<EngineSetup> running, needed;
  if (running_part && engine) running = setup_on(then, from, *running_part);
  if (next) needed = setup_on(now, to, *next);
  return part_change(RunningPart{running_part, now_hash, running ? &*running : nullptr},
                     NextPart{next, next_hash, needed ? &*needed : nullptr, fits_beside});
}

const char* word(PartChange c) {
  switch (c) {
    case PartChange::versions: return "versions";
    case PartChange::stop: return "stop";
    case PartChange::same_engine: return "same engine";
    case PartChange::beside: return "beside";
    case PartChange::after_old: return "after old";
  }
  return "?";
}

}  // namespace

// The plans two members follow in turn, as each of them sees the next one.
TEST(PlanFollowerCore, EachPlanKeepsRewiresStopsOrHandsOnTheRunningPart) {
  auto again = kRing;
  again.version = 2;
  auto with_replica = kRing;
  with_replica.version = 3;
  with_replica.replicas.push_back(replica(kC, 3, kLayers));
  const auto alone = plan_of(4, {stage(kA, 0, kLayers)});
  const auto moved = plan_of(5, {stage(kA, 0, 2), stage(kB, 2, kLayers)});
  const auto other_model = plan_of(6, {stage(kA, 0, 3), stage(kB, 3, kLayers)}, 2);
  const auto swapped = plan_of(7, {stage(kB, 0, 3), stage(kA, 3, kLayers)});
  // The same windows and neighbours, set up otherwise.
  auto longer = kRing;
  longer.version = 8;
  longer.context = 1024;
  auto quantized = kRing;
  quantized.version = 9;
  quantized.kv_cache = "q8";
  auto conversations = kRing;
  conversations.version = 10;
  conversations.conversations = 4;
  auto waiting = kRing;
  waiting.version = 11;
  waiting.standby_waits = true;
  // ... or named otherwise for the same setup.
  auto by_default = kRing;
  by_default.context = 0;
  auto named_default = kRing;
  named_default.version = 12;
  named_default.context = kDefaultContext;
  auto q8 = quantized;
  q8.version = 13;
  q8.kv_cache = "q8_0";

  struct Case {
    const char* name;
    const v1::PlacementPlan& from;
    const v1::PlacementPlan& to;
    NodeId node;
    bool fits_beside;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"the same plan under a higher version", kRing, again, kA, false, "versions"},
      {"... on the stage", kRing, again, kB, false, "versions"},
      {"a replica of B's window rewires the head", kRing, with_replica, kA, false, "same engine"},
      {"... and B, whose window it mirrors", kRing, with_replica, kB, false, "same engine"},
      {"the replica, named for the first time, starts", kRing, with_replica, kC, false, "beside"},
      {"a plan without B stops B", kRing, alone, kB, true, "stop"},
      {"a device that runs nothing and is named nowhere", alone, alone, kC, false, "stop"},
      {"A takes the whole model, room for both", kRing, alone, kA, true, "beside"},
      {"A takes the whole model, room for one", kRing, alone, kA, false, "after old"},
      {"the layers move under the stage", kRing, moved, kB, false, "after old"},
      {"another model on the same windows", kRing, other_model, kB, false, "after old"},
      {"the devices swap their parts", kRing, swapped, kA, false, "after old"},
      {"a longer context on the same windows, room for both", kRing, longer, kA, true, "beside"},
      {"... room for one", kRing, longer, kB, false, "after old"},
      {"another cache type on the same windows", kRing, quantized, kA, false, "after old"},
      {"... on the stage, room for both", kRing, quantized, kB, true, "beside"},
      {"back to the first cache type", quantized, kRing, kB, false, "after old"},
      {"more conversations at once: a new head on the same engine", kRing, conversations, kA, false,
       "same engine"},
      {"... and the stage wired to it anew", kRing, conversations, kB, false, "same engine"},
      {"a standby that waits", kRing, waiting, kB, false, "same engine"},
      {"the context named as the default it was", by_default, named_default, kA, false, "versions"},
      {"the cache type under its other name", quantized, q8, kB, false, "versions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(word(change(c.from, c.to, c.node, c.fits_beside)), std::string(c.expected)) << c.name;
  // A part whose engine has gone (it stopped and is being started again) has nothing to wait for.
  EXPECT_EQ(word(change(kRing, moved, kB, false, false)), std::string("beside"));
  EXPECT_EQ(word(change(kRing, again, kB, false, false)), std::string("versions"));
}

// The same part under a new plan, on a device that now adds otherwise to the engine it needs.
TEST(PlanFollowerCore, APartWhoseEngineTheDeviceSetsUpOtherwiseIsHandedOn) {
  auto on_gpu = kRing;
  on_gpu.stages[1].gpu = 1;
  on_gpu.stages[1].gpu_layers = 3;
  auto again = on_gpu;
  again.version = 2;
  auto with_replica = on_gpu;
  with_replica.version = 3;
  with_replica.replicas.push_back(replica(kC, 0, 3));
  const Device as_it_was;
  struct Case {
    const char* name;
    const v1::PlacementPlan& to;
    Device now;
    bool fits_beside;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", again, as_it_was, false, "versions"},
      {"more threads offered", again, {.threads = 8}, false, "after old"},
      {"less memory offered, room for both", again, {.memory = 1 << 29}, true, "beside"},
      {"the GPU's layers capped below the plan's", again, {.gpu_cap = 1}, false, "after old"},
      {"a cap above the plan's GPU layers", again, {.gpu_cap = 10}, false, "versions"},
      {"rewired, with more threads", with_replica, {.threads = 8}, false, "after old"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(word(change(on_gpu, c.to, kB, c.fits_beside, true, as_it_was, c.now)),
              std::string(c.expected))
        << c.name;
}

TEST(HandOverCore, TheAnswersOfAPartHandedOnEndWithinTheirBound) {
  struct Case {
    PartChange change;
    bool neighbour_gone;
    std::chrono::seconds limit;
  };
  const std::vector<Case> cases = {
      {PartChange::stop, false, kDrainLimit},
      {PartChange::same_engine, false, kDrainLimit},
      {PartChange::beside, false, kDrainLimit},
      {PartChange::after_old, false, kShortDrainLimit},
      // Their ring passes through a node that is gone: they cannot go on anyway.
      {PartChange::after_old, true, std::chrono::seconds(0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drain_limit(c.change, c.neighbour_gone), c.limit)
        << word(c.change) << " " << c.neighbour_gone;
  // A new part waits for its memory no longer than a question waits for its head.
  EXPECT_LT(kShortDrainLimit, kHeadWait);
}

TEST(PlanFollowerCore, ANewPartThatCannotStartSaysWhy) {
  auto nameless = kRing;
  nameless.model.reset();
  auto short_hash = kRing;
  short_hash.model->blake3 = Bytes(31, 7);
  struct Case {
    const v1::PlacementPlan& plan;
    std::uint64_t memory;
    bool same_engine, has_store;
    std::string why;
  };
  const std::vector<Case> cases = {
      {kRing, 1 << 30, false, true, ""},
      {nameless, 1 << 30, false, true, "the plan names no model"},
      {short_hash, 1 << 30, false, true, "a model hash"},
      {short_hash, 0, false, false, "a model hash"},  // the first reason found
      {kRing, 0, true, true, "this device's budget offers no memory now"},
      {kRing, 1 << 30, false, false, "this device has no model store"},
      // The running engine goes on: no layers to read from a store.
      {kRing, 1 << 30, true, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(part_refusal(c.plan, c.memory, c.same_engine, c.has_store).value_or(""), c.why)
        << c.why;
}

}  // namespace tavrin::service::runs::hand_over_cases
