// A device's reading of a plan: its part in rings of one and two stages, with and without an
// edge device and replicas; the line words; the cache type codes; the engine's memory; and the
// ring settings that the part gives.
#include <gtest/gtest.h>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/test_support/plan_stage.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;

namespace {

const NodeId kA = network::NodeKey::generate().id();
const NodeId kB = network::NodeKey::generate().id();
const NodeId kC = network::NodeKey::generate().id();
const NodeId kD = network::NodeKey::generate().id();

using test_support::replica;
using test_support::wire;

v1::Stage stage(const NodeId& id, std::uint32_t begin, std::uint32_t end, std::uint32_t gpu = 0,
                std::uint32_t gpu_layers = 0) {
  v1::Stage s;
  s.node = wire(id);
  s.layer_begin = begin;
  s.layer_end = end;
  s.gpu = gpu;
  s.gpu_layers = gpu_layers;
  return s;
}

v1::PlacementPlan plan_of(std::vector<v1::Stage> stages, std::vector<v1::Replica> replicas = {},
                          std::uint32_t edge = 0) {
  v1::PlacementPlan p;
  p.version = 7;
  p.model = v1::ModelRef{.name = "m", .blake3 = Bytes(32, 1), .layer_count = 40};
  p.stages = std::move(stages);
  p.replicas = std::move(replicas);
  p.edge = edge;
  return p;
}

}  // namespace

TEST(PlanPart, EachNodeFindsItsWindowsAndNeighbours) {
  const auto two = plan_of({stage(kA, 0, 20, 1, 12), stage(kB, 20, 40)},
                           {replica(kC, 20, 40), replica(kD, 0, 20)});
  auto head = part_of_plan(two, kA);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->windows, (std::vector<LayerWindow>{{0, 20}, {40, 41}}));
  EXPECT_TRUE(head->head);
  EXPECT_FALSE(head->is_replica);
  EXPECT_EQ(head->prev, kB);
  EXPECT_EQ(head->prev_replica, kC);
  EXPECT_EQ(head->next, kB);
  EXPECT_EQ(head->next_replica, kC);
  EXPECT_EQ(head->replica, kD);
  EXPECT_EQ(head->gpu, 1u);
  EXPECT_EQ(head->gpu_layers, 12u);

  auto second = part_of_plan(two, kB);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->windows, (std::vector<LayerWindow>{{20, 40}}));
  EXPECT_FALSE(second->head);
  EXPECT_EQ(second->prev, kA);
  EXPECT_EQ(second->next, kA);
  EXPECT_EQ(second->replica, kC);

  // A replica of the second window accepts links from the stage it mirrors and from the head,
  // never from itself.
  auto mirror = part_of_plan(two, kC);
  ASSERT_TRUE(mirror);
  EXPECT_TRUE(mirror->is_replica);
  EXPECT_FALSE(mirror->head);
  EXPECT_EQ(mirror->windows, (std::vector<LayerWindow>{{20, 40}}));
  EXPECT_EQ(mirror->mirrors, kB);
  EXPECT_EQ(mirror->next, kA);
  EXPECT_EQ(accepted_peers(*mirror, kC), (std::vector<NodeId>{kB, kA, kD}));

  EXPECT_FALSE(part_of_plan(two, network::NodeKey::generate().id()));
}

TEST(PlanPart, OneStageEdgeDevicesAndBadEntries) {
  // One stage without an edge device: the whole model with its output head, no neighbours; its
  // replica runs as a head of its own.
  const auto one = plan_of({stage(kA, 0, 40)}, {replica(kB, 0, 40)});
  auto whole = part_of_plan(one, kA);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->windows, (std::vector<LayerWindow>{{0, 41}}));
  EXPECT_TRUE(whole->head);
  EXPECT_FALSE(whole->next || whole->prev || whole->replica);
  auto spare = part_of_plan(one, kB);
  ASSERT_TRUE(spare);
  EXPECT_TRUE(spare->head);
  EXPECT_FALSE(spare->is_replica);
  EXPECT_EQ(spare->windows, (std::vector<LayerWindow>{{0, 41}}));

  // With an edge device the first stage runs only its own window and is no head.
  auto edged = part_of_plan(plan_of({stage(kA, 0, 20), stage(kB, 20, 40)}, {}, 1), kA);
  ASSERT_TRUE(edged);
  EXPECT_EQ(edged->windows, (std::vector<LayerWindow>{{0, 20}}));
  EXPECT_FALSE(edged->head);

  // A replica of a window no stage runs has no part; a neighbour of 31 bytes is no neighbour.
  EXPECT_FALSE(
      part_of_plan(plan_of({stage(kA, 0, 20), stage(kB, 20, 40)}, {replica(kC, 10, 30)}), kC));
  auto bad = plan_of({stage(kA, 0, 20), stage(kB, 20, 40)});
  bad.stages[1].node->ed25519_public_key.resize(31);
  auto lonely = part_of_plan(bad, kA);
  ASSERT_TRUE(lonely);
  EXPECT_FALSE(lonely->next);
}

TEST(PlanPart, LineWordsAndCacheCodes) {
  PlanPart p;
  p.windows = {{0, 20}, {40, 41}};
  p.head = true;
  EXPECT_EQ(role_word(p), "head");
  EXPECT_EQ(windows_text(p.windows), "[0..20, 40..41]");
  p.head = false;
  EXPECT_EQ(role_word(p), "stage");
  p.is_replica = true;
  EXPECT_EQ(role_word(p), "replica");
  EXPECT_EQ(windows_text({}), "[]");

  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> codes{
      {"", 0},
      {"f16", 0},
      {"q8", 1},
      {"q8_0", 1},
      {"q4", 2},
      {"q4_0", 2},
      {"Q8", std::nullopt},
      {"f32", std::nullopt}};
  for (const auto& [text, code] : codes) EXPECT_EQ(kv_cache_type_code(text), code) << text;
}

TEST(PlanPart, EngineMemoryFollowsTheBudget) {
  std::tm noon{};
  noon.tm_hour = 12;
  noon.tm_wday = 3;
  const std::uint64_t total = 16ull << 30, gpu = 8ull << 30;
  EXPECT_EQ(engine_memory_allowance(std::nullopt, false, total, gpu, noon),
            (8ull << 30) + kEngineOverhead);
  EXPECT_EQ(engine_memory_allowance(std::nullopt, true, total, gpu, noon),
            (16ull << 30) + kEngineOverhead);
  v1::Budget paused;
  paused.paused = true;
  EXPECT_EQ(engine_memory_allowance(paused, true, total, gpu, noon), 0u);
  v1::Budget some;
  some.memory_bytes = 4ull << 30;
  EXPECT_EQ(engine_memory_allowance(some, false, total, gpu, noon), (4ull << 30) + kEngineOverhead);
  EXPECT_GE(engine_thread_count(std::nullopt), 1u);
}

TEST(PlanPart, RingSettingsOfAPart) {
  auto plan = plan_of({stage(kA, 0, 20, 1, 30), stage(kB, 20, 40)}, {replica(kC, 20, 40)});
  plan.kv_cache = "q8";
  EngineInputs inputs;
  inputs.model = "m.gguf";
  inputs.engine = "engine";
  inputs.threads = 3;
  inputs.memory_allowance = 99;
  inputs.gpu_layer_cap = 10;
  const auto where = *network::parse_socket_addr("127.0.0.1:7000");
  const ResolvePeer resolve = [&](const NodeId& id) -> Result<network::PeerAddr> {
    if (id == kC) return fail("no address for the replica");
    return network::PeerAddr{id, where};
  };
  auto head = part_of_plan(plan, kA);
  ASSERT_TRUE(head);
  // A neighbour that cannot be resolved fails the settings.
  auto refused = ring_settings(plan, *head, kA, inputs, resolve);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no address for the replica");

  plan.replicas.clear();
  head = part_of_plan(plan, kA);
  auto s = ring_settings(plan, *head, kA, inputs, resolve);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->layers, head->windows);
  EXPECT_EQ(s->max_tokens, kDefaultContext);
  EXPECT_EQ(s->kv, 1u);
  EXPECT_EQ(s->gpu, 1u);
  EXPECT_EQ(s->gpu_layers, 10u);
  EXPECT_EQ(s->backend, 0u);  // the engine takes the plan's GPU
  EXPECT_EQ(s->threads, 3u);
  EXPECT_EQ(s->memory_limit, 99u);
  EXPECT_EQ(s->parallel, 1u);
  EXPECT_EQ(s->stages, 2u);
  EXPECT_EQ(s->next.id, kB);
  EXPECT_EQ(s->next.addr, where);
  EXPECT_EQ(s->prev, std::vector<NodeId>{kB});
  EXPECT_FALSE(s->next_replica);

  // A whole model on one stage names this node itself as its next.
  auto one = plan_of({stage(kA, 0, 40)});
  one.context = 512;
  auto whole = ring_settings(one, *part_of_plan(one, kA), kA, inputs, resolve);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->next.id, kA);
  EXPECT_EQ(whole->backend, 1u);  // no GPU in the plan: the processor, whichever build runs
  EXPECT_EQ(whole->max_tokens, 512u);
  EXPECT_EQ(whole->stages, 1u);

  // A head that holds the first and the last window of a ring of three: three nodes a token
  // passes, though the head's own windows show two ranges.
  auto three = plan_of({stage(kA, 0, 10), stage(kB, 10, 20), stage(kC, 20, 30), stage(kA, 30, 40)});
  auto around = part_of_plan(three, kA);
  ASSERT_TRUE(around);
  auto ring = ring_settings(three, *around, kA, inputs, resolve);
  ASSERT_TRUE(ring) << ring.error().message;
  EXPECT_EQ(ring->stages, 3u);
  EXPECT_TRUE(whole->prev.empty());

  // The plan's conversations and its standby's wait, which only a plan without an edge device has.
  plan.conversations = 3;
  plan.standby_waits = true;
  auto waits = ring_settings(plan, *part_of_plan(plan, kB), kB, inputs, resolve);
  ASSERT_TRUE(waits) << waits.error().message;
  EXPECT_EQ(waits->parallel, 3u);
  EXPECT_TRUE(waits->waiting_standby);
  plan.edge = 1;
  auto edged = ring_settings(plan, *part_of_plan(plan, kB), kB, inputs, resolve);
  ASSERT_TRUE(edged) << edged.error().message;
  EXPECT_FALSE(edged->waiting_standby);
}
