/*
 * Runs the planner from cluster views and a model header through to a placement plan, and checks
 * what comes out: stages, replicas, backups, source and GPU numbers. The build_plan tests fill a
 * PlanningViews with members, start from an empty LayerRatios, and hand both over with a model and
 * a request. The later tests call single steps directly, such as assign_gpus or plan_of_solution,
 * on hand-made input. Node ids in a plan are in wire form, so node_of turns them back before they
 * are compared with the ids a test began with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "fixture.hpp"

namespace tavrin::service::planner {
namespace {

using namespace testing;

// Turns a wire id back into a NodeId. An absent id is recorded as a failure but the function still
// returns, so the caller goes on with a default id instead of reading an empty optional. A key
// that is not 32 bytes long also gives the default id, without a failure.
NodeId node_of(const protocol::Optional<v1::NodeId>& n) {
  NodeId id;
  EXPECT_TRUE(n.has_value());
  if (n.has_value() && n->ed25519_public_key.size() == 32)
    std::copy(n->ed25519_public_key.begin(), n->ed25519_public_key.end(), id.bytes.begin());
  return id;
}

// The stages cover the model's layers from 0 in order, each window after the previous one.
void expect_covers(const v1::PlacementPlan& plan, std::uint32_t layers) {
  // The fatal check ends this helper, not the test that called it, so a test goes on after an
  // empty plan.
  ASSERT_FALSE(plan.stages.empty());
  std::uint32_t next = 0;
  for (const auto& s : plan.stages) {
    // Comparing each start with the previous end catches gaps and overlaps alike. For 0-9, 9-21,
    // 21-30 next goes 9, 21, 30, and the last value must be the layer count.
    EXPECT_EQ(s.layer_begin, next);
    next = s.layer_end;
  }
  EXPECT_EQ(next, layers);
}

// Sets what the tests here have in common. Cache type, conversations, context and objective keep
// the defaults of PlanRequest unless a test sets them afterwards.
PlanRequest request_of(std::uint64_t version) {
  PlanRequest r;
  r.version = version;
  r.mode = v1::PLAN_MODE_LATENCY;
  r.limit.seconds = 30;  // sanitized builds on a busy machine
  return r;
}

// Five members of 12 GiB offer 60 GiB and any four of them 48, so the model of about 31 GiB fits
// with one member gone. That is why a backup plan can be demanded for each stage.
TEST(BuildPlan, PlansOverSeveralMembersWithABackupForEveryStage) {
  const std::vector<NodeId> ids{member_id(41), member_id(42), member_id(43), member_id(44),
                                member_id(45)};
  PlanningViews views = views_of(ids[0]);
  for (const auto& id : ids) add_member(views, id, 12 * GiB);
  // 64 MiB is below the 384 MiB kept free on a GPU, so this one can't take layers. It still takes
  // number 1 in the count, which makes the 8 GiB GPU after it number 2.
  views.devices[ids[1]].accelerators.push_back(gpu(64 * MiB, 900));  // too small to count
  views.devices[ids[1]].accelerators.push_back(gpu(8 * GiB, 400));
  LayerRatios ratios{"layer ratios"};
  const store::WindowedModel model = windowed(llama(30, GiB).file);

  PlanRequest request = request_of(7);
  // Cache types are numbers in the request and names in the plan: 1 comes out as q8_0, and further
  // down 2 comes out as q4_0 and the default as f16.
  request.kv_type = 1;
  request.conversations = 2;
  request.context = 8192;
  auto built = build_plan(views, ratios, model, request);
  ASSERT_TRUE(built) << built.error().message;
  const v1::PlacementPlan& plan = built->plan;
  EXPECT_EQ(plan.version, 7u);
  EXPECT_EQ(plan.mode, v1::PLAN_MODE_LATENCY);
  EXPECT_EQ(plan.context, 8192u);
  EXPECT_EQ(plan.conversations, 2u);
  EXPECT_EQ(plan.kv_cache, "q8_0");
  EXPECT_EQ(plan.edge, 0u);
  EXPECT_EQ(node_of(plan.source), ids[0]);
  ASSERT_TRUE(plan.model.has_value());
  EXPECT_EQ(plan.model->name, "test-model");
  EXPECT_EQ(plan.model->blake3, Bytes(32, 0x5a));
  EXPECT_EQ(plan.model->layer_count, 30u);
  EXPECT_EQ(plan.model->hidden_dim, 4096u);
  EXPECT_GT(plan.estimated_ms_per_token, 0);
  // The solver's time is in seconds and the plan's in milliseconds, hence the factor of 1000.
  EXPECT_NEAR(plan.estimated_ms_per_token, built->seconds_per_token * 1000, 1e-3);
  expect_covers(plan, 30);
  EXPECT_GE(plan.stages.size(), 3u);  // 31 GiB over members of 12

  // A stage with no layers on a GPU must report 0, even on the member that has one. GPU numbers
  // start at 1, so 0 is free to mean none.
  for (const auto& s : plan.stages) {
    const NodeId id = node_of(s.node);
    // The member with a GPU runs layers there on its second non-processor accelerator.
    EXPECT_EQ(s.gpu, s.gpu_layers != 0 && id == ids[1] ? 2u : 0u);
  }

  // Without any one stage's member the other four still hold the model.
  ASSERT_EQ(plan.backups.size(), plan.stages.size());
  // Backup i stands in for the member of stage i, so the two lists are read by the same index. The
  // equal sizes asserted before the loop keep that index in range.
  for (std::size_t i = 0; i < plan.backups.size(); ++i) {
    const auto& b = plan.backups[i];
    const NodeId gone = node_of(b.gone);
    EXPECT_EQ(gone, node_of(plan.stages[i].node));
    ASSERT_TRUE(b.plan.has_value());
    // The request asked for version 7 and two conversations, but a backup has version 0 and one
    // conversation. Its context and cache type still follow the request.
    EXPECT_EQ(b.plan->version, 0u);
    EXPECT_EQ(b.plan->conversations, 1u);
    EXPECT_EQ(b.plan->context, 8192u);
    EXPECT_EQ(b.plan->kv_cache, "q8_0");
    EXPECT_TRUE(b.plan->backups.empty());
    EXPECT_EQ(node_of(b.plan->source), ids[0]);
    expect_covers(*b.plan, 30);
    for (const auto& s : b.plan->stages) {
      // The lost member may not appear in its own backup, and the GPU number must be filled in
      // there just as in the main plan.
      EXPECT_NE(node_of(s.node), gone);
      EXPECT_EQ(s.gpu, s.gpu_layers != 0 && node_of(s.node) == ids[1] ? 2u : 0u);
    }
  }
}

// The plan's source is a member that holds the whole model: the planning device when it does,
// else another whose telemetry shows a whole copy, never one that holds a part.
TEST(BuildPlan, TheSourceHoldsTheWholeModel) {
  const std::vector<NodeId> ids{member_id(51), member_id(52), member_id(53)};
  struct Case {
    std::string what;
    // A member with 0 layers and a member with no entry are different cases. When the planning
    // device has no entry it stays the source, even though the two others hold 30 of 30.
    std::vector<std::uint32_t> layers_held;  // of each member, of 30; kUncounted: no entry
    NodeId source;
  };
  constexpr std::uint32_t kUncounted = UINT32_MAX;
  for (const auto& c :
       std::vector<Case>{{"the planner holds it", {30, 0, 30}, ids[0]},
                         {"the planner holds a part", {10, 20, 30}, ids[2]},
                         {"the planner's list is not counted yet", {kUncounted, 30, 30}, ids[0]},
                         {"nobody says", {}, ids[0]}}) {
    SCOPED_TRACE(c.what);
    PlanningViews views = views_of(ids[0]);
    for (const auto& id : ids) add_member(views, id, 12 * GiB);
    for (std::size_t i = 0; i < c.layers_held.size(); ++i) {
      if (c.layers_held[i] == kUncounted) continue;
      v1::HeldModel held;
      // The hash has to equal the model's, which is 32 bytes of 0x5a, for the entry to speak of
      // this model. The copy is whole when layers reaches layer_count: 10 of 30 on the planning
      // device is a part, so the source moves to the member with 30 of 30.
      held.hash = Bytes(32, 0x5a);
      held.layers = c.layers_held[i];
      held.layer_count = 30;
      views.telemetry[ids[i]].held.push_back(held);
    }
    LayerRatios ratios{"layer ratios"};
    auto built = build_plan(views, ratios, windowed(llama(30, GiB).file), request_of(3));
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(node_of(built->plan.source), c.source);
    // Two members of 12 GiB have less than the 30 GiB of layers, so a backup may come without a
    // plan. Where there is one it must name the same source as the main plan.
    for (const auto& b : built->plan.backups)
      if (b.plan.has_value()) EXPECT_EQ(node_of(b.plan->source), c.source);
  }
}

// Three members of 9 GiB give 27 GiB, less than the 30 GiB of layers, while four give 36. So all
// four get a stage and the planner's freedom lies in their order.
TEST(BuildPlan, TheRingRunsOverTheMeasuredLinks) {
  // Four members that must all hold a window; A-B and C-D are slow links, every other pair fast.
  const std::vector<NodeId> ids{member_id(51), member_id(52), member_id(53), member_id(54)};
  PlanningViews views = views_of(ids[0]);
  float speed = 100;
  // The speeds come out as 90, 80, 70 and 60. Taken fastest first the ring would be A, B, C, D,
  // which uses both slow links, so the test passes only if the measured round trips change the
  // order.
  for (const auto& id : ids) add_member(views, id, 9 * GiB, speed -= 10);
  auto link = [&](std::size_t from, std::size_t to, float rtt) {
    v1::LinkSample s;
    s.peer = wire(ids[to]);
    s.rtt_ms = rtt;
    views.telemetry[ids[from]].links.push_back(s);
  };
  // Each pair is reported once, by the member with the lower index, and the planner has to apply
  // that sample in both directions.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i + 1; j < 4; ++j)
      link(i, j, (i == 0 && j == 1) || (i == 2 && j == 3) ? 100 : 2);
  LayerRatios ratios{"layer ratios"};
  auto built = build_plan(views, ratios, windowed(llama(30, GiB).file), request_of(1));
  ASSERT_TRUE(built) << built.error().message;
  const auto& stages = built->plan.stages;
  ASSERT_EQ(stages.size(), 4u);
  auto slow = [&](const NodeId& a, const NodeId& b) {
    // A set has no order, so a hop from B to A matches the pair A-B as well.
    const std::set<NodeId> pair{a, b};
    return pair == std::set<NodeId>{ids[0], ids[1]} || pair == std::set<NodeId>{ids[2], ids[3]};
  };
  // The remainder brings in the hop from the last stage back to the first. A must sit opposite B
  // and C opposite D, as in A, C, B, D; any other ring uses a slow link.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_FALSE(slow(node_of(stages[i].node), node_of(stages[(i + 1) % 4].node))) << "hop " << i;
}

// A plan as text: every stage as member:window/gpu layers/disk bytes, every replica as
// rmember:window, and each backup after " | " with the member it stands in for; members by their
// position in the cluster.
std::string plan_text(const v1::PlacementPlan& plan, const std::vector<NodeId>& members) {
  auto at = [&](const protocol::Optional<v1::NodeId>& n) {
    const auto it = std::find(members.begin(), members.end(), node_of(n));
    return it == members.end() ? std::string("?") : std::to_string(it - members.begin());
  };
  // Every entry ends with a space, so expected texts need one at the end too. In "13:9-21/12/0"
  // member 13 has layers 9 to 20, all 12 on its GPU, and nothing on disk. GPU numbers, times, the
  // source and a replica's GPU layers are not written, so a change in those moves neither the text
  // nor its hash.
  std::string out;
  for (const auto& s : plan.stages)
    out += at(s.node) + ":" + std::to_string(s.layer_begin) + "-" + std::to_string(s.layer_end) +
           "/" + std::to_string(s.gpu_layers) + "/" + std::to_string(s.disk_bytes) + " ";
  for (const auto& r : plan.replicas)
    out += "r" + at(r.node) + ":" + std::to_string(r.layer_begin) + "-" +
           std::to_string(r.layer_end) + " ";
  // Calls itself for the backup's plan, which is printed in the same form and with the same member
  // positions. A backup without a plan leaves no trace in the text.
  for (const auto& b : plan.backups)
    if (b.plan.has_value()) out += "| without " + at(b.gone) + ": " + plan_text(*b.plan, members);
  return out;
}

// 64-bit FNV-1a: xor the byte in, then multiply, with unsigned overflow wrapping as the algorithm
// expects. std::hash would not do, because its values may differ between standard libraries and
// the expected hashes are literals.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

TEST(BuildPlan, ThirtyTwoMembersKeepTheirPlan) {
  // The benchmark's cluster: a pass made faster must still give exactly these plans, backups and
  // all.
  struct Case {
    std::uint8_t objective;
    std::string stages;   // the plan's own stages and replicas
    // Covers the backups as well, whose text would be too long to spell out. The stages text shows
    // where the main plan changed; this number shows only that something did.
    std::uint64_t whole;  // the text of the plan with its backups, hashed
  };
  // Objective 0 gives five stages and objective 1 gives nine. In both, the replicas repeat the
  // stage windows in the same order on members that have no stage.
  const std::vector<Case> cases{
      {0,
       "0:0-9/0/0 13:9-21/12/0 7:21-34/13/0 25:34-62/28/0 8:62-70/8/0 r28:0-9 r23:9-21 r6:21-34 "
       "r15:34-62 "
       "r4:62-70 ",
       5669130058091535464ULL},
      {1,
       "0:0-6/0/0 7:6-23/13/0 23:23-28/0/0 26:28-33/0/0 8:33-45/8/0 6:45-48/0/0 17:48-52/0/0 "
       "13:52-64/12/0 "
       "2:64-70/0/0 r15:0-6 r25:6-23 r3:23-28 r22:28-33 r28:33-45 r11:45-48 r19:48-52 r4:52-64 "
       "r30:64-70 ",
       18349468513997837254ULL},
  };
  const store::WindowedModel model = model_of_35_gib();
  // Both cases share these views and the model. The expected texts hold only as long as the
  // fixture builds the same cluster for 32 and 7.
  const PlanningViews views = cluster_of(32, 7);
  for (const auto& c : cases) {
    PlanRequest request = request_of(1);
    // The objective is set on its own; the mode stays at latency from request_of.
    request.objective = c.objective;
    LayerRatios ratios{"layer ratios"};
    auto built = build_plan(views, ratios, model, request);
    ASSERT_TRUE(built) << built.error().message;
    // Works on a copy, since the full plan with its backups is still needed for the hash below.
    v1::PlacementPlan own = built->plan;
    own.backups.clear();
    EXPECT_EQ(plan_text(own, views.members), c.stages) << "objective " << int(c.objective);
    const std::string whole = plan_text(built->plan, views.members);
    // The full text goes into the message because a differing hash alone would not say what
    // changed.
    EXPECT_EQ(fnv1a(whole), c.whole) << "objective " << int(c.objective) << ": " << whole;
  }
}

TEST(BuildPlan, AModelThatDoesNotFitSaysWhatWouldMakeItFit) {
  struct Case {
    const char* what;
    // With 4 GiB offered of 64 and 65, desk-2 holds back 61 GiB and desk-1 60, so desk-2 is the
    // one to be named. With 5 GiB in total each holds back 1 GiB, far below the missing 22 GiB or
    // more.
    std::uint64_t total_1, total_2;  // the members' memory, of which each offers 4 GiB
    std::string hint;
  };
  const std::vector<Case> cases{
      {"a member could offer more", 64 * GiB, 65 * GiB,
       R"(; (\d+\.\d) GiB more would make it fit: desk-2 could give that if its owner offered more$)"},
      {"nobody keeps enough back", 5 * GiB, 5 * GiB,
       R"(; (\d+\.\d) GiB more is needed and no device has that much unoffered: add a device or choose a smaller quantization$)"},
  };
  for (const auto& c : cases) {
    PlanningViews views = views_of(member_id(61));
    add_member(views, member_id(61), 4 * GiB, 50, c.total_1, "desk-1");
    add_member(views, member_id(62), 4 * GiB, 50, c.total_2, "desk-2");
    LayerRatios ratios{"layer ratios"};
    auto built = build_plan(views, ratios, windowed(llama(30, GiB).file), request_of(1));
    ASSERT_FALSE(built) << c.what;
    const std::string& text = built.error().message;
    // The match refers to positions inside text, so that string must outlive it. It does, because
    // built owns the message until the end of the loop body.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex(
            R"(^it does not fit: the model needs (\d+\.\d) GiB and the devices offer (\d+\.\d) GiB together)")))
        << text;
    // Must be computed before the next search, which overwrites m with the hint's own figure.
    const double shortfall = std::stod(m[1]) - std::stod(m[2]);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(c.hint))) << c.what << ": " << text;
    // The figures are printed to one decimal, so rounding them separately can leave them a tenth
    // apart. 0.11 takes in that tenth and the floating-point error.
    EXPECT_NEAR(std::stod(m[1]), shortfall, 0.11) << text;
  }
}

TEST(BuildPlan, ConversationsThatFit) {
  // 8 layers of 256 MiB; each conversation of 4096 tokens caches 1 GiB over the 8 layers.
  ModelBuilder b = llama(8, 256 * MiB);
  // Relies on the key/value head count being the last entry llama() adds. With 32 heads a layer
  // caches 4096 x 32 x (256 + 256) x 2 bytes = 128 MiB, which makes 1 GiB over 8 layers.
  b.file.metadata.pop_back();  // no grouped heads: 32 of 256 each
  b.meta("llama.attention.key_length", std::uint32_t(256));
  const store::WindowedModel model = windowed(b.file);
  PlanningViews views = views_of(member_id(71));
  // The layers take 2 GiB and each conversation 1 GiB. Two come to 4 GiB and leave half a GiB for
  // the rest of the model; three would need 5 GiB.
  add_member(views, member_id(71), 4 * GiB + GiB / 2);
  LayerRatios ratios{"layer ratios"};

  PlanRequest request = request_of(3);
  EXPECT_EQ(largest_conversations_that_fit(views, ratios, model, 1, 5, 4096, request), 2u);
  // Three is already too many, so the range from 3 to 5 has no answer. The range from 1 to 1 has
  // none either, although one conversation fits: an empty result does not mean that nothing fits.
  EXPECT_EQ(largest_conversations_that_fit(views, ratios, model, 3, 5, 4096, request),
            std::nullopt);
  EXPECT_EQ(largest_conversations_that_fit(views, ratios, model, 1, 1, 4096, request),
            std::nullopt);

  // The context is the total over all conversations, so two of 4096 tokens ask for 8192.
  request.context = 2 * 4096;
  request.conversations = 2;
  auto built = build_plan(views, ratios, model, request);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->plan.context, 8192u);
  EXPECT_EQ(built->plan.conversations, 2u);
  EXPECT_EQ(built->plan.kv_cache, "f16");
  // Only the total grows here, conversations stays at 2. The cache then needs 3 GiB beside 2 GiB
  // of layers, which is more than 4.5.
  request.context = 3 * 4096;
  EXPECT_FALSE(build_plan(views, ratios, model, request));
}

TEST(AssignGpus, TheBestUsableGpuCountedAmongTheNonProcessorAccelerators) {
  const NodeId a = member_id(81), b = member_id(82), c = member_id(83);
  std::map<NodeId, v1::DeviceInfo> devices;
  // Numbers skip the processor: the GPUs here are 1 to 4 in list order. Number 2 has the highest
  // figure, but its 384 MiB equals the reserve and leaves nothing to use. Numbers 3 and 4 tie at
  // 300, and 4 is expected although it has less memory.
  devices[a].accelerators = {gpu(8 * GiB, 100), cpu(50), gpu(384 * MiB, 900), gpu(8 * GiB, 300),
                             gpu(4 * GiB, 300)};
  devices[b].accelerators = {cpu(50), gpu(512 * MiB, 30, true)};
  devices[c].accelerators = {cpu(50), gpu(384 * MiB, 900)};

  v1::PlacementPlan plan;
  auto stage = [](const NodeId& n, std::uint32_t gpu_layers) {
    v1::Stage s;
    s.node = wire(n);
    s.gpu_layers = gpu_layers;
    // A value no device here can give, so a stage that assign_gpus leaves untouched shows up as 9
    // instead of passing for 0.
    s.gpu = 9;
    return s;
  };
  plan.stages = {stage(a, 3), stage(a, 0), stage(b, 1), stage(c, 1), stage(member_id(84), 1)};
  v1::Stage bad = stage(a, 1);
  // With 31 bytes the key names no device, so the stage gets 0 where member a would otherwise get
  // 4.
  bad.node->ed25519_public_key.pop_back();
  plan.stages.push_back(bad);
  v1::Replica r;
  r.node = wire(b);
  r.gpu_layers = 2;
  plan.replicas.push_back(r);
  v1::BackupPlan backup;
  // plan has no backups yet at this point, so the backup's plan carries none of its own.
  backup.plan = plan;
  plan.backups.push_back(backup);

  assign_gpus(plan, devices);
  // In stage order: a with GPU layers, a without any, b's one usable GPU, c whose GPU is no bigger
  // than the reserve, a member with no device entry, and the short key.
  const std::vector<std::uint32_t> want{4, 0, 1, 0, 0, 0};
  for (const v1::PlacementPlan* p : {&plan, &*plan.backups[0].plan}) {
    ASSERT_EQ(p->stages.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(p->stages[i].gpu, want[i]) << "stage " << i;
    EXPECT_EQ(p->replicas[0].gpu, 1u);
  }
}

TEST(PlanOfSolution, ReadsTheModelAndKeepsHiddenSizesThatFit) {
  ModelBuilder b = llama(2, 100);
  scheduler::Placement placement;
  placement.stages.push_back(
      {.node = member_id(91), .layer_begin = 0, .layer_end = 2, .disk_bytes = 5, .gpu_layers = 1});
  placement.replicas.push_back(
      {.node = member_id(92), .layer_begin = 0, .layer_end = 2, .gpu_layers = 0});
  placement.seconds_per_token = 0.25;
  PlanRequest request = request_of(4);
  request.kv_type = 2;
  request.context = 100;
  // The source is passed in separately and need not hold a stage: member 93 is in neither the
  // stages nor the replicas.
  v1::PlacementPlan plan = plan_of_solution(windowed(b.file), placement, request, member_id(93));
  EXPECT_EQ(plan.version, 4u);
  EXPECT_EQ(plan.model->hidden_dim, 4096u);
  EXPECT_TRUE(plan.model->quantization.empty());
  EXPECT_EQ(plan.kv_cache, "q4_0");
  EXPECT_EQ(plan.context, 100u);
  EXPECT_FLOAT_EQ(plan.estimated_ms_per_token, 250);
  EXPECT_EQ(node_of(plan.source), member_id(93));
  ASSERT_EQ(plan.stages.size(), 1u);
  EXPECT_EQ(plan.stages[0].disk_bytes, 5u);
  EXPECT_EQ(plan.stages[0].gpu_layers, 1u);
  // The stage has a GPU layer but still number 0, because plan_of_solution does not choose GPUs;
  // assign_gpus does that as a step of its own.
  EXPECT_EQ(plan.stages[0].gpu, 0u);
  EXPECT_EQ(plan.replicas.size(), 1u);
  EXPECT_EQ(plan.conversations, 1u);
  EXPECT_TRUE(plan.backups.empty());

  // Index 2 depends on the order in which llama() adds its entries. 2^32 is the smallest number
  // that no longer fits in 32 bits, and hidden_dim is then 0.
  b.file.metadata[2].second = std::uint64_t(1) << 32;  // embedding_length
  EXPECT_EQ(plan_of_solution(windowed(b.file), placement, request, member_id(93)).model->hidden_dim,
            0u);
}

TEST(SameSuggestion, SameStagesAndTimesWithinFivePercent) {
  // Returns an optional because same_suggestion also has to compare the case of no suggestion at
  // all.
  auto suggestion = [](std::uint32_t end, float ms, float current) {
    v1::PlanSuggestion s;
    v1::PlacementPlan p;
    v1::Stage st;
    st.node = wire(member_id(95));
    st.layer_end = end;
    p.stages.push_back(st);
    s.plan = p;
    s.ms_per_token = ms;
    s.current_ms_per_token = current;
    return std::optional<v1::PlanSuggestion>(s);
  };
  // Two absent suggestions are the same; one absent and one present differ, whichever side is
  // empty.
  EXPECT_TRUE(same_suggestion(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_suggestion(suggestion(4, 100, 200), std::nullopt));
  EXPECT_FALSE(same_suggestion(std::nullopt, suggestion(4, 100, 200)));
  // The limit itself still counts as the same: 5 on 100 and 10 on 200 pass, 6 and 11 do not. The
  // two times are judged separately, so one of them out of range is enough to differ.
  EXPECT_TRUE(same_suggestion(suggestion(4, 100, 200), suggestion(4, 105, 190)));
  EXPECT_FALSE(same_suggestion(suggestion(4, 100, 200), suggestion(4, 106, 200)));
  EXPECT_FALSE(same_suggestion(suggestion(4, 100, 200), suggestion(4, 100, 189)));
  EXPECT_FALSE(same_suggestion(suggestion(4, 100, 200), suggestion(5, 100, 200)));
  // The first stage still matches, so it is the number of stages that has to tell these two apart.
  auto more = suggestion(4, 100, 200);
  more->plan->stages.push_back(more->plan->stages[0]);
  EXPECT_FALSE(same_suggestion(suggestion(4, 100, 200), more));
}

// Being in one plan is enough to be left out, as a stage or as a replica. Candidate 2 is used by
// the first plan and 0 by the second, so 1 and 3 remain, in their original order.
TEST(UnplannedCandidates, ThoseInNoStageOrReplicaOfAnyPlan) {
  std::vector<scheduler::Candidate> cs(4);
  for (std::uint8_t i = 0; i < 4; ++i) cs[i].node = member_id(100 + i);
  std::vector<v1::PlacementPlan> plans(2);
  v1::Stage s;
  s.node = wire(cs[2].node);
  plans[0].stages.push_back(s);
  v1::Replica r;
  r.node = wire(cs[0].node);
  plans[1].replicas.push_back(r);
  const auto left = unplanned_candidates(cs, plans);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].node, cs[1].node);
  EXPECT_EQ(left[1].node, cs[3].node);
}

// Latency and capacity share objective 0. An unspecified mode has no objective, so a caller must
// handle the empty result.
TEST(ObjectiveOfMode, ByMode) {
  EXPECT_EQ(objective_of_mode(v1::PLAN_MODE_LATENCY), 0);
  EXPECT_EQ(objective_of_mode(v1::PLAN_MODE_CAPACITY), 0);
  EXPECT_EQ(objective_of_mode(v1::PLAN_MODE_THROUGHPUT), 1);
  EXPECT_EQ(objective_of_mode(v1::PLAN_MODE_EVERY_DEVICE), 2);
  EXPECT_EQ(objective_of_mode(v1::PLAN_MODE_UNSPECIFIED), std::nullopt);
}

}  // namespace
}  // namespace tavrin::service::planner
