/*
 * Checks the translation between a scored placement and the plan message in both directions. One
 * test scores a small cluster, derives backups, writes the plan, compares it with its sources,
 * then encodes, decodes and reads it back. The other takes a hand-built plan that reads back
 * cleanly, spoils one detail per case and looks at the error text. Both get their messages from
 * placement_to_plan, so a change there can surface as a failure of placement_from_plan.
 */
#include <gtest/gtest.h>

#include <vector>

#include "placement_check.hpp"
#include "tavrin/scheduler/placement.hpp"
#include "tavrin/scheduler/plan.hpp"

namespace tavrin::scheduler {
namespace {

using namespace testing;

// A node id as the plan message carries it.
Bytes wire(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// The time gets a relative tolerance because the plan holds it as float milliseconds, so the trip
// back to seconds loses digits. Members left out are not compared.
void expect_same(const Placement& a, const Placement& b) {
  EXPECT_EQ(a.stages, b.stages);
  EXPECT_EQ(a.replicas, b.replicas);
  EXPECT_NEAR(a.seconds_per_token, b.seconds_per_token, a.seconds_per_token * 1e-6);
}

// A real plan of a small cluster: three members share a 40-layer model, a fourth mirrors a window,
// and every stage has a backup. The plan carries them field by field, survives its encoding, and
// reads back into the same placement.
TEST(Plan, PlacementToPlanAndBack) {
  // Weights and cache come to 900 + 124 = 1024 MiB per layer, so 40 layers need 40 GiB, more than
  // the 22 GiB each candidate is given. That forces a split.
  const ModelShape shape{.layer_bytes = 900 * MiB,
                         .kv_bytes_per_layer = 124 * MiB,
                         .input_bytes = GiB / 4,
                         .output_bytes = GiB / 4,
                         .active_layer_bytes = 900 * MiB,
                         .layer_count = 40};
  std::vector<Candidate> cs{gpu(1, 22 * GiB, 4 * GiB, 0.01, 0.002), cpu(2, 22 * GiB),
                            cpu(3, 22 * GiB), cpu(4, 22 * GiB, 0.5)};
  auto placed = score_candidates(shape, cs, ScheduleMode::Latency, kRoomy);
  ASSERT_TRUE(placed) << placed.error().text();
  const Placement& p = *placed;
  // Without a second stage and a replica, the comparisons below would have little or nothing to
  // check.
  ASSERT_GE(p.stages.size(), 2u);
  ASSERT_FALSE(p.replicas.empty());
  std::vector<PlacementBackup> backups;
  for (const auto& st : p.stages) {
    // A stage without a possible backup adds no entry, so index i in backups need not mean stage
    // i. Each entry pairs the lost member with the placement that replaces it.
    if (auto b = backup_plan_for(st, cs, shape, ScheduleMode::Latency, kRoomy))
      backups.push_back(std::move(*b));
  }
  ASSERT_FALSE(backups.empty());

  // These values do not come from the placement. The same object is used again for the last
  // comparison, so it must stay unchanged until then.
  PlanSettings settings;
  settings.version = 7;
  settings.model.name = "tiny";
  settings.model.blake3 = Bytes(32, 0xab);
  settings.model.layer_count = 40;
  settings.mode = v1::PLAN_MODE_LATENCY;
  settings.context = 4096;
  settings.kv_cache = "q8_0";
  const v1::PlacementPlan plan = placement_to_plan(p, backups, settings);

  EXPECT_EQ(plan.version, 7u);
  ASSERT_TRUE(plan.model.has_value());
  EXPECT_EQ(*plan.model, settings.model);
  EXPECT_EQ(plan.mode, v1::PLAN_MODE_LATENCY);
  EXPECT_EQ(plan.context, 4096u);
  EXPECT_EQ(plan.kv_cache, "q8_0");
  // The settings above leave these four alone, so defaults are expected; conversations starts at
  // 1, not 0.
  EXPECT_EQ(plan.edge, 0u);
  EXPECT_EQ(plan.ring, 0u);
  EXPECT_EQ(plan.conversations, 1u);
  EXPECT_FALSE(plan.standby_waits);
  ASSERT_TRUE(plan.source.has_value());
  EXPECT_EQ(plan.source->ed25519_public_key, wire(p.stages[0].node));
  EXPECT_FLOAT_EQ(plan.estimated_ms_per_token, static_cast<float>(p.seconds_per_token * 1000.0));
  ASSERT_EQ(plan.stages.size(), p.stages.size());
  for (std::size_t i = 0; i < p.stages.size(); ++i) {
    const v1::Stage& s = plan.stages[i];
    ASSERT_TRUE(s.node.has_value());
    EXPECT_EQ(s.node->ed25519_public_key, wire(p.stages[i].node));
    EXPECT_EQ(s.layer_begin, p.stages[i].layer_begin);
    EXPECT_EQ(s.layer_end, p.stages[i].layer_end);
    EXPECT_EQ(s.backend, v1::BACKEND_UNSPECIFIED);
    EXPECT_EQ(s.quantization, "");
    EXPECT_EQ(s.gpu, 0u);
    EXPECT_EQ(s.gpu_layers, p.stages[i].gpu_layers);
    EXPECT_EQ(s.disk_bytes, p.stages[i].disk_bytes);
  }
  // Windows are half-open, so the last end equals the layer count, 40.
  EXPECT_EQ(plan.stages.front().layer_begin, 0u);
  EXPECT_EQ(plan.stages.back().layer_end, 40u);
  ASSERT_EQ(plan.replicas.size(), p.replicas.size());
  for (std::size_t i = 0; i < p.replicas.size(); ++i) {
    const v1::Replica& r = plan.replicas[i];
    ASSERT_TRUE(r.node.has_value());
    EXPECT_EQ(r.node->ed25519_public_key, wire(p.replicas[i].node));
    EXPECT_EQ(r.layer_begin, p.replicas[i].layer_begin);
    EXPECT_EQ(r.layer_end, p.replicas[i].layer_end);
    EXPECT_EQ(r.gpu, 0u);
    EXPECT_EQ(r.gpu_layers, p.replicas[i].gpu_layers);
  }
  ASSERT_EQ(plan.backups.size(), backups.size());
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const v1::BackupPlan& b = plan.backups[i];
    ASSERT_TRUE(b.gone.has_value() && b.plan.has_value());
    EXPECT_EQ(b.gone->ed25519_public_key, wire(backups[i].first));
    // Backups go one level deep. Each names its own first stage as source, since the lost member
    // may have been the source of the main plan.
    EXPECT_TRUE(b.plan->backups.empty());
    ASSERT_TRUE(b.plan->source.has_value());
    EXPECT_EQ(b.plan->source->ed25519_public_key, wire(backups[i].second.stages.at(0).node));
    EXPECT_EQ(b.plan->version, 7u);
    for (const auto& s : b.plan->stages)
      EXPECT_NE(s.node->ed25519_public_key, wire(backups[i].first));
  }

  // Through the wire and back into a placement.
  auto decoded = v1::PlacementPlan::decode(plan.encode_to_bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, plan);
  auto read = placement_from_plan(*decoded);
  ASSERT_TRUE(read) << read.error().message;
  expect_same(read->placement, p);
  // expect_same skips this list, so it is checked here.
  EXPECT_TRUE(read->placement.left_out.empty());
  EXPECT_EQ(read->source, p.stages[0].node);
  ASSERT_EQ(read->backups.size(), backups.size());
  for (std::size_t i = 0; i < backups.size(); ++i) {
    EXPECT_EQ(read->backups[i].first, backups[i].first);
    expect_same(read->backups[i].second, backups[i].second);
  }
  // Writing the read placement again must give an equal message, so reading may drop nothing that
  // the writer uses.
  EXPECT_EQ(placement_to_plan(read->placement, read->backups, settings), plan);
}

// A plan from outside that names no member, a short key, a reversed window or an empty backup is
// refused with a message that says where.
TEST(Plan, MalformedPlansAreRefused) {
  Placement p;
  p.stages = {{.node = id(1), .layer_begin = 0, .layer_end = 10},
              {.node = id(2), .layer_begin = 10, .layer_end = 20}};
  p.replicas = {{.node = id(3), .layer_begin = 10, .layer_end = 20}};
  // If member 2 is lost, member 1 alone runs up to layer 20.
  const std::vector<PlacementBackup> backups{
      {id(2),
       Placement{.stages = {{.node = id(1), .layer_end = 20}}, .replicas = {}, .left_out = {}}}};
  const v1::PlacementPlan good = placement_to_plan(p, backups, {});
  // The unspoiled plan must be accepted, so that a refusal below can only come from the spoiled
  // detail.
  ASSERT_TRUE(placement_from_plan(good));

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything.
    void (*spoil)(v1::PlacementPlan&);
    // Text the error must contain; positions count from 0, so spoiling stages[1] expects "stage
    // 1".
    const char* says;
  };
  const Case cases[] = {
      {"stage without member", [](v1::PlacementPlan& x) { x.stages[1].node = std::nullopt; },
       "stage 1"},
      {"short replica key",
       [](v1::PlacementPlan& x) { x.replicas[0].node->ed25519_public_key.resize(31); },
       "replica 0"},
      {"reversed window",
       [](v1::PlacementPlan& x) { x.stages[0].layer_end = 0, x.stages[0].layer_begin = 5; },
       "stage 0"},
      {"backup without plan", [](v1::PlacementPlan& x) { x.backups[0].plan = std::nullopt; },
       "backup 0"},
      {"backup without gone", [](v1::PlacementPlan& x) { x.backups[0].gone = std::nullopt; },
       "backup 0"},
      {"backup stage without member",
       [](v1::PlacementPlan& x) { x.backups[0].plan->stages[0].node = std::nullopt; },
       "backup 0 stage 0"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the damage apart: one case removes the backup's plan, which the
    // last case dereferences.
    v1::PlacementPlan bad = good;
    c.spoil(bad);
    auto r = placement_from_plan(bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos)
        << c.name << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace tavrin::scheduler
