// Two members on loopback, each a service in this process with a real engine on a fixture model
// in its store, follow the plans published to them: the head answers with the whole model's greedy
// tokens over the ring; the same plan under a higher version changes only versions; a plan that
// only rewires the ring keeps the engines; a plan without a device stops its engine; ring links
// find no ring before a plan runs; a plan past the model's end runs nowhere and says why; a plan
// that cannot run leaves nothing running with its reason as the fault; an answer that runs while
// the layers move ends whole; a plan that sets up the same part otherwise (its context, cache type
// or conversations) runs it that way; and an engine that ends while its part runs is started
// again.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "home_service.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/tensor_gate.hpp"
#include "tavrin/service/runs/plan_follower.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/plan_stage.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::uint32_t kLayers = 6;
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";

test_support::FixtureModel& model() {
  static test_support::FixtureModel m(kLayers, 11);
  return m;
}

fs::path engine_base() { return fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine"; }

// The engine that the services start is the one of this build.
void use_this_builds_engine() { ::setenv("TAVRIN_ENGINE", engine_base().c_str(), 1); }

// The whole model's greedy tokens in one engine, step by step.
std::vector<std::int32_t> reference(const std::string& prompt, int count) {
  using namespace engine_host;
  auto h = start_engine(choose_engine_build(engine_base()).string(), 1 << 22);
  EXPECT_TRUE(h);
  if (!h) return {};
  LoadOptions o;
  o.path = model().model.string();
  o.layer_end = kLayers + 1;
  o.max_tokens = 256;
  auto shard = load_shard(*h, o);
  EXPECT_TRUE(shard);
  if (!shard) return {};
  auto sampler = *new_sampler(*h, {});
  auto step = *tokenize(*h, shard->id, prompt, true);
  std::vector<std::int32_t> out;
  std::int32_t pos = 0;
  for (int i = 0; i < count; ++i) {
    auto l = run(*h, *shard,
                 {.input = std::span<const std::int32_t>(step), .request_id = 1, .position = pos});
    EXPECT_TRUE(l);
    if (!l) break;
    pos += static_cast<std::int32_t>(step.size());
    out.push_back(*sample_logits(*h, sampler, l->width, {l->data, l->bytes}));
    step = {out.back()};
  }
  return out;
}

unsigned short free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct Member {
  fs::path data;
  NodeId id;
  unsigned short port = 0;
  v1::DeviceInfo device;
  network::SocketAddr addr() const {
    return *network::parse_socket_addr("127.0.0.1:" + std::to_string(port));
  }
};

Result<NodeId> id_of(const fs::path& dir) {
  auto key = network::load_or_create_node_key(dir / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id();
}

// A makes the cluster and B joins it with a token of the cluster key; each store knows where the
// other listens.
std::vector<Member> make_cluster(const fs::path& root) {
  std::vector<Member> m;
  for (const char* name : {"a", "b"}) {
    v1::DeviceInfo d;
    d.name = name;
    d.platform = v1::PLATFORM_LINUX;
    d.cpu_model = "cpu";
    d.cpu_cores = 2;
    d.memory_total_bytes = 1ull << 32;
    m.push_back(Member{root / name, {}, free_udp_port(), d});
    fs::create_directories(m.back().data);
  }
  EXPECT_TRUE(device::create_home_cluster(m[0].data, "Home", m[0].device, {}, id_of));
  auto secret = read_file(m[0].data / device::kClusterKeyFileName, 64);
  EXPECT_TRUE(secret && secret->size() >= 32);
  const auto key =
      membership::ClusterKey::from_secret(std::span<const std::uint8_t, 32>(secret->data(), 32));
  const std::int64_t now_ms = log::now_unix_ms();
  for (auto& x : m) x.id = *id_of(x.data);
  Bytes token_a;
  {
    auto store = device::open_state_store(m[0].data);
    token_a = (*device::read_membership(*store))->token;
  }
  auto token_b = *membership::issue_membership_token(key, m[1].id, {membership::MemberRight::Node},
                                                     now_ms / 1000);
  {
    auto store = device::open_state_store(m[1].data);
    EXPECT_TRUE(device::store_join_result(
        *store, device::JoinedCluster{key.id(), "Home", token_b, {m[0].id, m[1].id}}, m[1].id,
        m[1].device, now_ms));
  }
  const std::vector<Bytes> tokens{token_a, token_b};
  for (std::size_t i = 0; i < 2; ++i) {
    auto store = device::open_state_store(m[i].data);
    const auto& y = m[1 - i];
    EXPECT_TRUE(device::save_member(
        *store, device::MemberRecord{y.id, y.device, tokens[1 - i], now_ms, {y.addr()}}));
  }
  return m;
}

using test_support::stage;
using test_support::wire;

v1::PlacementPlan plan_of(std::uint64_t version, const Bytes& hash, std::vector<v1::Stage> stages) {
  v1::PlacementPlan p;
  p.version = version;
  p.model = v1::ModelRef{.name = "fixture",
                         .quantization = "",
                         .blake3 = hash,
                         .layer_count = kLayers,
                         .hidden_dim = 0};
  p.stages = std::move(stages);
  p.context = 512;
  return p;
}

#define AWAIT(var, call)  \
  auto var##_task = call; \
  auto var = co_await std::move(var##_task)

network::Task<bool> eventually(std::function<bool()> holds, seconds limit = seconds(120)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (holds()) co_return true;
    co_await network::sleep_for(milliseconds(100));
  }
  co_return holds();
}

// Starts the service of every member, in order; none when one does not start.
network::Task<std::optional<std::vector<StartedService>>> start_members(
    const std::vector<Member>& m, boost::asio::any_io_executor blocking) {
  std::vector<StartedService> started;
  for (const auto& x : m) {
    test_support::keep_device_profile(x.data, x.device);
    ServiceOptions options{x.data, x.device, x.addr(), false, milliseconds(1000)};
    AWAIT(s, start_service(std::move(options), blocking));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (!s) co_return std::nullopt;
    started.push_back(std::move(*s));
  }
  co_return started;
}

// Stops a member once; a member stopped already is left as it is.
network::Task<void> stop(StartedService& s) {
  if (!s.router) co_return;
  for (auto& t : s.tasks) co_await t->abort();
  {
    auto guard = co_await s.service->plans.run.run_lock.lock();
    s.service->plans.run.local = runs::LocalRun{};
    s.service->plans.run.tensors.set(std::nullopt);
  }
  if (s.service->log.consensus) s.service->log.consensus->raft->stop();
  co_await s.router->shutdown();
  s.router.reset();
}

// Makes the two members' cluster and runs `body` with their started services within `limit`; the
// members stop after the body (a body may stop one earlier).
using TwoMembersBody =
    std::function<network::Task<void>(const std::vector<Member>&, std::vector<StartedService>&)>;
void with_two_members(const TwoMembersBody& body, seconds limit) {
  test_support::TempFolder root;
  auto m = make_cluster(root.path);
  ASSERT_FALSE(::testing::Test::HasFailure());
  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> network::Task<void> {
        AWAIT(members, start_members(m, blocking.get_executor()));
        CO_ASSERT_TRUE(members.has_value());
        co_await body(m, *members);
        // A body that failed part-way leaves its members running: they stop here, before the loop
        // ends, so that no engine load or ring step finishes on a loop that is gone.
        for (auto& s : *members) co_await stop(s);
      },
      limit, milliseconds(200));
  blocking.join();
}

// The run settled on `version`: no application holds the run lock and the fault names it.
bool settled(const NodeService& s, std::uint64_t version) {
  const auto fault = s.plans.run.fault.copy();
  return !s.plans.run.run_lock.held() && s.plans.run.local.plan_version == version && fault &&
         fault->plan_version == version;
}

std::vector<std::uint64_t> stage_versions(const NodeService& s) {
  std::vector<std::uint64_t> out;
  for (const auto& l : s.plans.run.stages.copy()) out.push_back(l.plan_version);
  return out;
}

// The fixture model imported into each member's store; its hash, empty when an import failed.
Bytes import_into(std::initializer_list<std::shared_ptr<NodeService>> services) {
  Bytes hash;
  for (const auto& s : services) {
    auto imported = store::import_model_file(*s->stores.models, model().model, {});
    if (!imported) return {};
    hash.assign(imported->hash.bytes.begin(), imported->hash.bytes.end());
  }
  return hash;
}

// The head's greedy answer of `most` tokens to kPrompt, each step told to `sink`. The head is held
// no longer than the answer, so that a ring it leaves can end.
network::Task<Result<std::vector<std::int32_t>>> answer(std::shared_ptr<runs::HeadEntry> head,
                                                        std::uint32_t most = 8,
                                                        ring::AnswerSink sink = {}) {
  const ring::AskerScope nobody;
  const ring::SamplingSettings greedy;
  auto r = co_await ring::answer_on_head(head->ring, kPrompt, greedy, most, true, sink, nobody);
  if (!r) co_return std::unexpected(r.error());
  co_return r->tokens;
}

}  // namespace

TEST(PlanFollower, TwoMembersRunTheirPartsOfAPlanAndFollowTheNextOnes) {
  use_this_builds_engine();
  const auto whole = reference(kPrompt, 8);
  ASSERT_EQ(whole.size(), 8u);
  with_two_members(
      [&](const std::vector<Member>& m,
          std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        const Bytes hash = import_into({a, b});
        CO_ASSERT_TRUE(!hash.empty());

        // Before any plan runs, a member's ring link finds no ring.
        {
          network::NodeAddr to_a{m[0].id, {m[0].addr()}, {}};
          AWAIT(conn, b->peers.endpoint->connect(to_a, std::string(network::kAlpnTensor)));
          CO_ASSERT_TRUE(conn.has_value());
          co_await conn->wait_closed();
          auto info = conn->close_info();
          EXPECT_TRUE(info && info->by_peer && info->code == kCloseNoRing &&
                      info->reason == kNoRingReason)
              << (info ? info->text() : "open");
        }

        // A heads layers 0..3 with the output head, B runs 3..6.
        const auto ring_plan = plan_of(1, hash, {stage(m[0].id, 0, 3), stage(m[1].id, 3, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(ring_plan));
        AWAIT(running, eventually([&] { return settled(*a, 1) && settled(*b, 1); }));
        CO_ASSERT_TRUE(running);
        for (auto& s : {a, b}) {
          const auto fault = s->plans.run.fault.copy();
          EXPECT_EQ(fault->reason, "") << fault->reason;
        }
        auto head = a->plans.run.local.head;
        CO_ASSERT_TRUE(head != nullptr);
        EXPECT_TRUE(b->plans.run.local.session != nullptr);
        EXPECT_EQ(b->plans.run.local.head, nullptr);
        EXPECT_EQ(a->plans.run.local.part->windows,
                  (std::vector<LayerWindow>{{0, 3}, {kLayers, kLayers + 1}}));
        EXPECT_EQ(stage_versions(*a), (std::vector<std::uint64_t>{1, 1}));
        AWAIT(over_ring, answer(head));
        CO_ASSERT_TRUE(over_ring.has_value());
        EXPECT_EQ(*over_ring, whole);

        // The same plan under a higher version: the same head and engines, new versions.
        const auto engine_a = a->plans.run.local.engine->engine,
                   engine_b = b->plans.run.local.engine->engine;
        auto again = ring_plan;
        again.version = 2;
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(again));
        AWAIT(versioned, eventually([&] { return settled(*a, 2) && settled(*b, 2); }));
        CO_ASSERT_TRUE(versioned);
        EXPECT_EQ(a->plans.run.local.head, head);
        EXPECT_EQ(a->plans.run.local.engine->engine, engine_a);
        EXPECT_EQ(b->plans.run.local.engine->engine, engine_b);
        EXPECT_EQ(stage_versions(*a), (std::vector<std::uint64_t>{2, 2}));
        EXPECT_EQ(stage_versions(*b), (std::vector<std::uint64_t>{2}));

        // A replica of B's window rewires the ring around the same engines.
        auto rewired = ring_plan;
        rewired.version = 3;
        v1::Replica spare;
        spare.node = wire(network::NodeKey::generate().id());
        spare.layer_begin = 3;
        spare.layer_end = kLayers;
        rewired.replicas.push_back(spare);
        testing::internal::CaptureStderr();
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(rewired));
        AWAIT(wired, eventually([&] { return settled(*a, 3) && settled(*b, 3); }));
        const std::string lines = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(wired);
        EXPECT_NE(lines.find("tavrin: plan 3: the same windows, wired to the new ring\n"),
                  std::string::npos)
            << lines;
        EXPECT_NE(a->plans.run.local.head, head);
        EXPECT_EQ(a->plans.run.local.engine->engine, engine_a);
        EXPECT_EQ(b->plans.run.local.engine->engine, engine_b);

        // A plan without B: B stops its engine; A holds the whole model and answers alone.
        head.reset();
        const auto alone = plan_of(4, hash, {stage(m[0].id, 0, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(alone));
        AWAIT(moved, eventually([&] { return settled(*a, 4) && settled(*b, 4); }));
        CO_ASSERT_TRUE(moved);
        EXPECT_FALSE(b->plans.run.local.engine.has_value());
        EXPECT_FALSE(b->plans.run.local.part.has_value());
        EXPECT_EQ(b->plans.run.local.session, nullptr);
        EXPECT_TRUE(b->plans.run.stages.copy().empty());
        EXPECT_FALSE(b->plans.run.tensors.copy().has_value());
        EXPECT_EQ(b->plans.run.fault.copy()->reason, "");
        EXPECT_EQ(a->plans.run.local.part->windows, (std::vector<LayerWindow>{{0, kLayers + 1}}));
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        AWAIT(on_its_own, answer(a->plans.run.local.head));
        CO_ASSERT_TRUE(on_its_own.has_value());
        EXPECT_EQ(*on_its_own, whole);

        // Plans can come from outside: one that gives the model more layers than it has, so that
        // its window passes the model's end, runs nowhere and says why; the next sound plan runs.
        auto too_long = plan_of(5, hash, {stage(m[0].id, 0, kLayers + 3)});
        too_long.model->layer_count = kLayers + 3;
        EXPECT_TRUE(a->plans.publish_plan(too_long));
        AWAIT(refused, eventually([&] { return settled(*a, 5); }));
        CO_ASSERT_TRUE(refused);
        EXPECT_EQ(a->plans.run.fault.copy()->reason,
                  "0:10 is not a window of a model with 6 layers and the output layer (0:7)");
        EXPECT_EQ(a->plans.run.local.head, nullptr);
        EXPECT_FALSE(a->plans.run.local.engine.has_value());
        EXPECT_TRUE(a->plans.run.stages.copy().empty());
        auto sound = alone;
        sound.version = 6;
        EXPECT_TRUE(a->plans.publish_plan(sound));
        AWAIT(back,
              eventually([&] { return settled(*a, 6) && a->plans.run.local.head != nullptr; }));
        CO_ASSERT_TRUE(back);
        AWAIT(again_alone, answer(a->plans.run.local.head));
        CO_ASSERT_TRUE(again_alone.has_value());
        EXPECT_EQ(*again_alone, whole);

        for (auto& s : started) co_await stop(s);
      },
      seconds(600));
}

// A plan that moves the layers between the two while an answer runs on their ring: the answer
// goes on to the whole model's tokens on the ring it began on, and the next one runs on the new
// plan's ring.
TEST(PlanFollower, AnAnswerRunningWhenTheLayersMoveEndsWhole) {
  use_this_builds_engine();
  const auto whole = reference(kPrompt, 32);
  ASSERT_EQ(whole.size(), 32u);
  with_two_members(
      [&](const std::vector<Member>& m,
          std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        const Bytes hash = import_into({a, b});
        CO_ASSERT_TRUE(!hash.empty());
        const auto first = plan_of(1, hash, {stage(m[0].id, 0, 3), stage(m[1].id, 3, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(first));
        AWAIT(running, eventually([&] { return settled(*a, 1) && settled(*b, 1); }));
        CO_ASSERT_TRUE(running);

        // The first piece of text has come round the ring: the layers move under the answer.
        const auto moved = plan_of(2, hash, {stage(m[0].id, 0, 2), stage(m[1].id, 2, kLayers)});
        bool published = false;
        const ring::AnswerSink move_on_first = [&](std::string_view) {
          if (!published)
            for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(moved));
          published = true;
          return true;
        };
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        auto got = co_await answer(a->plans.run.local.head, 32, move_on_first);
        CO_ASSERT_TRUE(published);
        if (!got) ADD_FAILURE() << got.error().message;
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, whole);

        AWAIT(followed, eventually([&] { return settled(*a, 2) && settled(*b, 2); }));
        CO_ASSERT_TRUE(followed);
        EXPECT_EQ(b->plans.run.local.part->windows, (std::vector<LayerWindow>{{2, kLayers}}));
        AWAIT(on_the_new_ring, answer(a->plans.run.local.head));
        if (!on_the_new_ring) ADD_FAILURE() << on_the_new_ring.error().message;
        CO_ASSERT_TRUE(on_the_new_ring.has_value());
        EXPECT_EQ(*on_the_new_ring, std::vector<std::int32_t>(whole.begin(), whole.begin() + 8));

        for (auto& s : started) co_await stop(s);
      },
      seconds(600));
}

// The prompt's tokens in the fixture model's vocabulary.
std::size_t token_count(const std::string& prompt) {
  using namespace engine_host;
  auto h = start_engine(choose_engine_build(engine_base()).string(), 1 << 22);
  EXPECT_TRUE(h);
  if (!h) return 0;
  LoadOptions o;
  o.path = model().model.string();
  o.layer_end = kLayers + 1;
  o.max_tokens = 256;
  auto shard = load_shard(*h, o);
  EXPECT_TRUE(shard);
  if (!shard) return 0;
  auto tokens = tokenize(*h, shard->id, prompt, true);
  EXPECT_TRUE(tokens);
  return tokens ? tokens->size() : 0;
}

// A plan that changes only how the same part is set up: a longer context starts a new engine with
// it while an answer runs on the old one, which ends whole, and a question too long for the old
// context is answered then; more conversations at once open a new head on the same engine, which
// gives each of them its share of the context; another cache type starts a new engine with it.
TEST(PlanFollower, APlanThatSetsUpTheSamePartOtherwiseRunsItThatWay) {
  use_this_builds_engine();
  const auto whole = reference(kPrompt, 32);
  ASSERT_EQ(whole.size(), 32u);
  // A question of more tokens than 512 and fewer than 1024 less the answer's.
  std::string long_prompt = kPrompt;
  while (token_count(long_prompt) < 600) long_prompt += " " + kPrompt;
  ASSERT_LT(token_count(long_prompt), 900u);
  with_two_members(
      [&](const std::vector<Member>& m,
          std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        const Bytes hash = import_into({a, b});
        CO_ASSERT_TRUE(!hash.empty());
        const ring::AskerScope nobody;
        const ring::SamplingSettings greedy;
        const ring::AnswerSink none;
        const auto ask_long = [&]() {
          return ring::answer_on_head(a->plans.run.local.head->ring, long_prompt, greedy, 8, true,
                                      none, nobody);
        };

        // A runs the whole model with a context of 512: the long question does not fit.
        const auto first = plan_of(1, hash, {stage(m[0].id, 0, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(first));
        AWAIT(running, eventually([&] { return settled(*a, 1) && settled(*b, 1); }));
        CO_ASSERT_TRUE(running);
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        EXPECT_EQ(ring::request_context_limit(*a->plans.run.local.head->ring), 512u);
        AWAIT(too_long, ask_long());
        EXPECT_FALSE(too_long.has_value());

        // The first piece of text has come: a plan with a longer context comes under the answer.
        auto longer = first;
        longer.version = 2;
        longer.context = 1024;
        const auto engine_of_first = a->plans.run.local.engine->engine;
        bool published = false;
        const ring::AnswerSink lengthen_on_first = [&](std::string_view) {
          if (!published)
            for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(longer));
          published = true;
          return true;
        };
        auto got = co_await answer(a->plans.run.local.head, 32, lengthen_on_first);
        CO_ASSERT_TRUE(published);
        if (!got) ADD_FAILURE() << got.error().message;
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, whole);
        AWAIT(lengthened, eventually([&] { return settled(*a, 2); }));
        CO_ASSERT_TRUE(lengthened);
        EXPECT_EQ(a->plans.run.fault.copy()->reason, "");
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        const auto engine_of_longer = a->plans.run.local.engine->engine;
        EXPECT_NE(engine_of_longer.get(), engine_of_first.get());
        EXPECT_EQ(engine_of_longer->max_tokens, 1024u);
        EXPECT_EQ(ring::request_context_limit(*a->plans.run.local.head->ring), 1024u);
        AWAIT(fits_now, ask_long());
        if (!fits_now) ADD_FAILURE() << fits_now.error().message;
        EXPECT_TRUE(fits_now && fits_now->tokens.size() == 8u);

        // Two conversations at once: the same engine, a new head that gives each half of it.
        const auto head_of_longer = a->plans.run.local.head;
        auto two = longer;
        two.version = 3;
        two.conversations = 2;
        EXPECT_TRUE(a->plans.publish_plan(two));
        AWAIT(doubled, eventually([&] { return settled(*a, 3); }));
        CO_ASSERT_TRUE(doubled);
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        EXPECT_EQ(a->plans.run.local.engine->engine.get(), engine_of_longer.get());
        EXPECT_NE(a->plans.run.local.head.get(), head_of_longer.get());
        EXPECT_EQ(ring::request_context_limit(*a->plans.run.local.head->ring), 512u);
        AWAIT(on_two, answer(a->plans.run.local.head));
        if (!on_two) ADD_FAILURE() << on_two.error().message;
        EXPECT_TRUE(on_two &&
                    *on_two == std::vector<std::int32_t>(whole.begin(), whole.begin() + 8));

        // Another cache type: a new engine is started with it, which the fixture model's heads of
        // 16 values cannot hold in blocks of 32, and says so.
        auto quantized = two;
        quantized.version = 4;
        quantized.kv_cache = "q8";
        EXPECT_TRUE(a->plans.publish_plan(quantized));
        AWAIT(requantized, eventually([&] { return settled(*a, 4); }));
        CO_ASSERT_TRUE(requantized);
        const std::string reason = a->plans.run.fault.copy()->reason;
        EXPECT_NE(reason.find("K cache type q8_0"), std::string::npos) << reason;
        EXPECT_EQ(a->plans.run.local.head.get(), nullptr);
        EXPECT_FALSE(a->plans.run.local.engine.has_value());

        for (auto& s : started) co_await stop(s);
      },
      seconds(600));
}

// An engine that ends while its part runs is started again for the same plan, and the next
// question is answered: a stage's engine killed mid-answer (the answer ends with the error), one
// stopped by SIGSTOP (the step's time passes and it is killed), and the head's own engine.
TEST(PlanFollower, AnEngineThatEndsIsStartedAgainAndTheNextQuestionIsAnswered) {
  use_this_builds_engine();
  const auto whole = reference(kPrompt, 8);
  ASSERT_EQ(whole.size(), 8u);
  with_two_members(
      [&](const std::vector<Member>& m,
          std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        const Bytes hash = import_into({a, b});
        CO_ASSERT_TRUE(!hash.empty());
        const auto plan = plan_of(1, hash, {stage(m[0].id, 0, 3), stage(m[1].id, 3, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(plan));
        AWAIT(running, eventually([&] { return settled(*a, 1) && settled(*b, 1); }));
        CO_ASSERT_TRUE(running);
        AWAIT(first, answer(a->plans.run.local.head));
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, whole);

        const auto engine_of = [](const NodeService& s) {
          return s.plans.run.local.engine->engine;
        };
        // Running again on a new engine, with no fault.
        const auto back = [&](const NodeService& s, const ring::RingContextPtr& before) {
          return settled(s, 1) && s.plans.run.local.part && s.plans.run.local.engine &&
                 engine_of(s) != before && s.plans.run.fault.copy()->reason.empty() &&
                 s.plans.run.stages.copy().size() == s.plans.run.local.part->windows.size();
        };
        struct Case {
          std::string what;
          bool head;  // the head's engine, else the stage's
          int signal;
          bool mid_answer;
          std::string why;
          int try_number;  // an engine back for less than a minute goes on with the count
        } cases[] = {
            {"the stage's engine killed mid-answer", false, SIGKILL, true,
             "the engine stopped (killed by signal 9)", 1},
            {"the stage's engine stopped", false, SIGSTOP, false,
             "the engine did not answer within 30 s and was stopped", 2},
            {"the head's engine killed", true, SIGKILL, false,
             "the engine stopped (killed by signal 9)", 1},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.what);
          auto& s = c.head ? *a : *b;
          const auto before = engine_of(s);
          const pid_t pid = before->engine->pid();
          testing::internal::CaptureStderr();
          if (!c.mid_answer) ::kill(pid, c.signal);
          bool sent = false;
          const ring::AnswerSink kill_at_first = [&](std::string_view) {
            if (c.mid_answer && !std::exchange(sent, true)) ::kill(pid, c.signal);
            return true;
          };
          // A question on a stopped engine ends with the engine's error; one asked of a head that
          // starts its engine again waits for it and is answered.
          if (!c.head) {
            const ring::AskerScope nobody;
            AWAIT(lost, ring::answer_on_head(a->plans.run.local.head->ring, kPrompt, {}, 8, true,
                                             kill_at_first, nobody));
            EXPECT_FALSE(lost.has_value());
            if (!lost) std::cerr << "the answer ended with: " << lost.error().message << "\n";
          }
          AWAIT(restarted, eventually([&] { return back(s, before); }));
          const std::string lines = testing::internal::GetCapturedStderr();
          if (!restarted) std::cerr << lines;
          CO_ASSERT_TRUE(restarted);
          EXPECT_NE(lines.find(fmt::format("tavrin: plan 1: {}: starting it again (try {} of 4)\n",
                                           c.why, c.try_number)),
                    std::string::npos)
              << lines;
          EXPECT_NE(lines.find("tavrin: plan 1: the engine is back\n"), std::string::npos) << lines;
          AWAIT(next, answer(a->plans.run.local.head));
          if (!next) std::cerr << "the next question failed: " << next.error().message << "\n";
          CO_ASSERT_TRUE(next.has_value());
          EXPECT_EQ(*next, whole);
        }
        for (auto& s : started) co_await stop(s);
      },
      seconds(600));
}

TEST(PlanFollower, APlanThatCannotRunLeavesNothingRunningAndSaysWhy) {
  use_this_builds_engine();
  test_fixture::with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    const Bytes absent(32, 7);
    struct Case {
      v1::PlacementPlan plan;
      std::string reason;
      bool paused = false;
    };
    std::vector<Case> cases;
    cases.push_back({plan_of(1, absent, {stage(s->id(), 0, kLayers)}),
                     "no member holds the model to fetch it from"});
    cases.push_back({plan_of(2, Bytes(31, 7), {stage(s->id(), 0, kLayers)}), "a model hash"});
    auto nameless = plan_of(3, absent, {stage(s->id(), 0, kLayers)});
    nameless.model.reset();
    cases.push_back({nameless, "the plan names no model"});
    // A paused budget offers no memory: no engine starts, rather than one without a limit.
    cases.push_back({plan_of(4, absent, {stage(s->id(), 0, kLayers)}),
                     "this device's budget offers no memory now", true});
    for (const auto& c : cases) {
      v1::Budget paused;
      paused.paused = true;
      s->device.budget.set(c.paused ? std::optional<v1::Budget>(paused) : std::nullopt);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(s->plans.publish_plan(c.plan));
      AWAIT(done, eventually([&] { return settled(*s, c.plan.version); }));
      const std::string err = testing::internal::GetCapturedStderr();
      CO_ASSERT_TRUE(done);
      EXPECT_EQ(s->plans.run.fault.copy()->reason, c.reason);
      EXPECT_EQ(s->plans.run.local.start_error, c.reason);
      EXPECT_FALSE(s->plans.run.local.engine.has_value());
      EXPECT_TRUE(s->plans.run.stages.copy().empty());
      EXPECT_NE(
          err.find(fmt::format("tavrin: plan {} cannot run here: {}\n", c.plan.version, c.reason)),
          std::string::npos)
          << err;
    }
  });
}

}  // namespace tavrin::service::root

namespace tavrin::service::root {

// An engine program that ends at once: the plan's application fails with the engine's text and
// leaves nothing running.
TEST(PlanFollower, AnEngineThatDoesNotStartSaysWhy) {
  ::setenv("TAVRIN_ENGINE", "/bin/false", 1);
  test_fixture::with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    auto imported = store::import_model_file(*s->stores.models, model().model, {});
    CO_ASSERT_TRUE(imported.has_value());
    const Bytes hash(imported->hash.bytes.begin(), imported->hash.bytes.end());
    const auto plan = plan_of(1, hash, {stage(s->id(), 0, kLayers)});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s->plans.publish_plan(plan));
    AWAIT(done, eventually([&] { return settled(*s, 1); }));
    const std::string err = testing::internal::GetCapturedStderr();
    CO_ASSERT_TRUE(done);
    const std::string reason = s->plans.run.fault.copy()->reason;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(s->plans.run.local.start_error, reason);
    EXPECT_FALSE(s->plans.run.local.engine.has_value());
    EXPECT_EQ(s->plans.run.local.head, nullptr);
    EXPECT_TRUE(s->plans.run.stages.copy().empty());
    EXPECT_NE(err.find("tavrin: plan 1 cannot run here: " + reason + "\n"), std::string::npos)
        << err;
  });
}

}  // namespace tavrin::service::root

namespace tavrin::service::root {

// No member holds the model when the plan comes: the application fails with the fetch's text and
// is tried again while the plan stands, so the part runs once the model is here.
TEST(PlanFollower, APlanWhoseLayersNoMemberGaveIsAppliedAgain) {
  use_this_builds_engine();
  test_fixture::with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    test_support::TempFolder scratch;
    auto probe = store::open_model_store_in(scratch.path);
    CO_ASSERT_TRUE(probe.has_value());
    auto hashed = store::import_model_file(*probe, model().model, {});
    CO_ASSERT_TRUE(hashed.has_value());
    const Bytes hash(hashed->hash.bytes.begin(), hashed->hash.bytes.end());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s->plans.publish_plan(plan_of(1, hash, {stage(s->id(), 0, kLayers)})));
    AWAIT(failed,
          eventually([&] { return settled(*s, 1) && s->plans.run.local.start_error.has_value(); }));
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(s->plans.run.local.start_error, "no member holds the model to fetch it from");
    CO_ASSERT_TRUE(store::import_model_file(*s->stores.models, model().model, {}).has_value());
    AWAIT(running, eventually([&] {
            return settled(*s, 1) && s->plans.run.local.engine.has_value() &&
                   s->plans.run.fault.copy()->reason.empty();
          }));
    const std::string said = testing::internal::GetCapturedStderr();
    if (!running) std::cerr << said;
    CO_ASSERT_TRUE(running);
    EXPECT_NE(said.find("tavrin: plan 1: trying it again in 30 s\n"), std::string::npos) << said;
  });
}

// The member that holds the model leaves after the plan was made and before the other has fetched
// its windows: the other's application ends with the fetch's text and leaves nothing running.
TEST(PlanFollower, AHolderGoneBeforeTheFetchEndsTheApplicationWithItsText) {
  use_this_builds_engine();
  with_two_members(
      [](const std::vector<Member>& m,
         std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        auto imported = store::import_model_file(*a->stores.models, model().model, {});
        CO_ASSERT_TRUE(imported.has_value());
        const Bytes hash(imported->hash.bytes.begin(), imported->hash.bytes.end());
        const auto plan = plan_of(1, hash, {stage(m[0].id, 0, 3), stage(m[1].id, 3, kLayers)});
        co_await stop(started[0]);
        a->peers.endpoint->close();
        const auto from = steady_clock::now();
        EXPECT_TRUE(b->plans.publish_plan(plan));
        AWAIT(ended, eventually([&] { return settled(*b, 1); }));
        CO_ASSERT_TRUE(ended);
        std::cerr << "the application ended after "
                  << duration_cast<milliseconds>(steady_clock::now() - from).count() << " ms\n";
        EXPECT_FALSE(b->plans.run.fault.copy()->reason.empty());
        EXPECT_FALSE(b->plans.run.local.engine.has_value());
        EXPECT_EQ(b->plans.run.local.session, nullptr);
        EXPECT_TRUE(b->plans.run.stages.copy().empty());
        co_await stop(started[1]);
      },
      seconds(300));
}

}  // namespace tavrin::service::root

namespace tavrin::service::root {

// A member's window file and its store's copy both had a byte flipped between two runs of its
// window: the next start refuses them (with the lines that say so), fetches the chunk again from
// the holder, writes the window file again, and the ring answers as the whole model does.
TEST(PlanFollower, AFlippedByteInAWindowIsRefusedFetchedAgainAndTheRingAnswers) {
  use_this_builds_engine();
  const auto whole = reference(kPrompt, 8);
  ASSERT_EQ(whole.size(), 8u);
  with_two_members(
      [&](const std::vector<Member>& m,
          std::vector<StartedService>& started) -> network::Task<void> {
        auto a = started[0].service, b = started[1].service;
        auto imported = store::import_model_file(*a->stores.models, model().model, {});
        CO_ASSERT_TRUE(imported.has_value());
        const Bytes hash(imported->hash.bytes.begin(), imported->hash.bytes.end());
        // Only A holds the model: B fetches its window from the plan's source.
        auto ring_plan = plan_of(1, hash, {stage(m[0].id, 0, 3), stage(m[1].id, 3, kLayers)});
        ring_plan.source = wire(m[0].id);
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(ring_plan));
        AWAIT(running, eventually([&] { return settled(*a, 1) && settled(*b, 1); }));
        CO_ASSERT_TRUE(running);
        CO_ASSERT_TRUE(b->plans.run.fault.copy()->reason == "");
        // B's window stops while A runs alone.
        const auto alone = plan_of(2, hash, {stage(m[0].id, 0, kLayers)});
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(alone));
        AWAIT(moved, eventually([&] { return settled(*a, 2) && settled(*b, 2); }));
        CO_ASSERT_TRUE(moved);

        const auto& models = *b->stores.models;
        const std::string name =
            store::read_model_header(models, imported->hash.hex()).value().name;
        const fs::path run = models.folder / "run" / (imported->hash.hex() + ".gguf");
        CO_ASSERT_TRUE(fs::exists(run));
        const std::uint64_t at = (imported->gguf.tensor("blk.4.ffn_up.weight")->begin + 1000);
        for (const fs::path& file : {run, models.store->data_path(imported->hash)}) {
          auto bytes = *read_file(file, 1ull << 32);
          bytes.at(at) ^= 0x01;
          CO_ASSERT_TRUE(write_file_atomic(file, bytes).has_value());
        }
        testing::internal::CaptureStderr();
        auto again = ring_plan;
        again.version = 3;
        for (auto& s : {a, b}) EXPECT_TRUE(s->plans.publish_plan(again));
        AWAIT(back, eventually([&] { return settled(*a, 3) && settled(*b, 3); }));
        const std::string said = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(back);
        EXPECT_EQ(b->plans.run.fault.copy()->reason, "");
        const std::string where =
            fmt::format("bytes {0}..{1}", at / store::kChunkSize * store::kChunkSize,
                        (at / store::kChunkSize + 1) * store::kChunkSize);
        for (const std::string& line :
             {fmt::format("tavrin: the window file of {} (layers 3:6) does not match the model's "
                          "hash in {}: "
                          "refused, written again from the store\n",
                          name, where),
              fmt::format("tavrin: the store's copy of {} (layers 3:6) does not match the model's "
                          "hash in {}: "
                          "refused, fetching it again\n",
                          name, where),
              fmt::format("tavrin: fetching layers 3:6 from {}\n", m[0].id.short_text())})
          EXPECT_NE(said.find(line), std::string::npos) << line << "\nin:\n" << said;
        CO_ASSERT_TRUE(a->plans.run.local.head != nullptr);
        AWAIT(over_ring, answer(a->plans.run.local.head));
        CO_ASSERT_TRUE(over_ring.has_value());
        EXPECT_EQ(*over_ring, whole);
        for (auto& s : started) co_await stop(s);
      },
      seconds(600));
}

}  // namespace tavrin::service::root
