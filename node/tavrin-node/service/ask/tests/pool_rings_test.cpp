// The pool's rings headed on an anchor: a real service with real engines on a fixture model opens
// a head for every ring it heads (rings with the same windows share one engine, other windows
// replace it), leaves rings headed elsewhere alone, retries a ring once the model is there, closes
// the heads of rings gone or re-planned, and keeps the ring-link routes equal to its heads; an
// engine killed is started again for its rings, a window whose bytes do not match is never loaded;
// the questions this device routes run on those heads.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "home_service.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/ask/pool_rings.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/pool_ring_parts.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/flip_byte.hpp"
#include "tavrin/test_support/plan_stage.hpp"

namespace tavrin::service::ask {
namespace {

namespace cs = consensus::state;
using root::NodeService;
using root::test_fixture::HomeService;
using root::test_fixture::with_home_service;

constexpr std::uint32_t kLayers = 6;

using test_support::stage;
using test_support::wire;

v1::PlacementPlan ring_plan(std::uint32_t ring, std::uint64_t version, const Bytes& hash,
                            std::vector<v1::Stage> stages) {
  v1::PlacementPlan p;
  p.ring = ring;
  p.version = version;
  p.model = v1::ModelRef{.name = "fixture",
                         .quantization = "",
                         .blake3 = hash,
                         .layer_count = kLayers,
                         .hidden_dim = 0};
  p.stages = std::move(stages);
  p.context = 256;
  return p;
}

// The model the pool's heads run, with the engine they start.
const test_support::FixtureModel& pool_model() {
  ::setenv("TAVRIN_ENGINE",
           (std::filesystem::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").c_str(), 1);
  static const test_support::FixtureModel model(kLayers, 5);
  return model;
}

std::vector<std::uint32_t> route_rings(const NodeService& s) {
  std::vector<std::uint32_t> out;
  for (const auto& r : s.plans.pool_routes.copy()) out.push_back(r.ring);
  return out;
}

TEST(PoolRoutes, ALinkGoesToTheRingWhoseMembersHoldItsSender) {
  const NodeId self = network::NodeKey::generate().id(), a = network::NodeKey::generate().id(),
               b = network::NodeKey::generate().id(), stranger = network::NodeKey::generate().id();
  const auto plan =
      ring_plan(1, 3, Bytes(32, 1), {stage(self, 0, 2), stage(a, 2, 4), stage(b, 4, kLayers)});
  // The head accepts links from the last stage only (the ring comes back to it).
  EXPECT_EQ(ring_link_nodes(plan, self), (std::set<NodeId>{b}));
  EXPECT_TRUE(ring_link_nodes(plan, stranger).empty());

  boost::asio::io_context io;
  auto first = ring::make_connection_queue(io.get_executor(), 8);
  auto second = ring::make_connection_queue(io.get_executor(), 8);
  HeadRingMap heads;
  heads[4] = std::make_shared<HeadRing>();
  heads[4]->nodes = {a};
  heads[4]->links = second.sender;
  heads[2] = std::make_shared<HeadRing>();
  heads[2]->nodes = {b};
  heads[2]->links = first.sender;
  const auto routes = pool_routes_of(heads);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].ring, 2u);
  EXPECT_EQ(routes[1].ring, 4u);
  EXPECT_TRUE(pool_route_for(routes, a).has_value());
  EXPECT_TRUE(pool_route_for(routes, b).has_value());
  EXPECT_FALSE(pool_route_for(routes, stranger).has_value());

  const std::vector<v1::PlacementPlan> plans{plan};
  EXPECT_TRUE(head_is_current(1, 3, plans));
  EXPECT_FALSE(head_is_current(1, 2, plans));
  EXPECT_FALSE(head_is_current(2, 3, plans));
}

TEST(PoolRingPass, HeadsOpenShareAnEngineAndCloseWithTheirRings) {
  const auto& model = pool_model();
  with_home_service([&](HomeService& home) -> network::Task<void> {
    auto service = home.service;
    const NodeId self = service->id();
    const NodeId other = network::NodeKey::generate().id();
    // Named arguments only: g++ 12 destroys twice a temporary built inside a co_await expression.
    auto pass = [&](const cs::Agreed& agreed) -> network::Task<void> {
      cs::Agreed copy = agreed;
      auto running = pool_ring_pass(root::pool_ring_parts(service), std::move(copy), self);
      co_await std::move(running);
    };
    auto heads = [&]() -> network::Task<HeadRingMap> {
      auto guard = co_await service->plans.pool_heads.lock.lock();
      co_return service->plans.pool_heads.rings;
    };

    // The model's hash as the store will name it.
    test_support::TempFolder scratch;
    Bytes blake3;
    {
      auto probe = store::open_model_store_in(scratch.path);
      CO_ASSERT_TRUE(probe.has_value());
      auto imported = store::import_model_file(*probe, model.model, {});
      CO_ASSERT_TRUE(imported.has_value());
      blake3.assign(imported->hash.bytes.begin(), imported->hash.bytes.end());
    }

    cs::Agreed agreed;
    agreed.rings[1] = ring_plan(1, 5, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
    agreed.rings[2] = ring_plan(2, 6, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
    agreed.rings[3] =
        ring_plan(3, 7, blake3, {stage(self, 0, 3), stage(other, 3, kLayers)}).encode_to_bytes();
    agreed.rings[4] =
        ring_plan(4, 8, blake3, {stage(other, 0, 3), stage(self, 3, kLayers)}).encode_to_bytes();

    // Without the model in the store no ring opens; a later pass tries again.
    testing::internal::CaptureStderr();
    co_await pass(agreed);
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("tavrin: the pool's rings could not all be headed here: "),
              std::string::npos)
        << said;
    EXPECT_TRUE((co_await heads()).empty());
    EXPECT_TRUE(route_rings(*service).empty());

    auto imported = store::import_model_file(*service->stores.models, model.model, {});
    CO_ASSERT_TRUE(imported.has_value());
    testing::internal::CaptureStderr();
    co_await pass(agreed);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("tavrin: the head of ring 1 (plan 5) is open\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("tavrin: the head of ring 3 (plan 7) is open\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("could not all be headed"), std::string::npos) << said;

    auto open = co_await heads();
    CO_ASSERT_EQ(open.size(), 3u);  // ring 4 is headed elsewhere
    CO_ASSERT_TRUE(open.contains(1) && open.contains(2) && open.contains(3));
    EXPECT_EQ(open[1]->session->context,
              open[2]->session->context);  // the same windows: one engine
    EXPECT_NE(open[3]->session->context, open[1]->session->context);
    EXPECT_EQ(open[3]->nodes, (std::set<NodeId>{other}));
    EXPECT_EQ(open[2]->plan_version, 6u);
    EXPECT_EQ(route_rings(*service), (std::vector<std::uint32_t>{1, 2, 3}));
    const auto kept = open[3];

    // Ring 1 re-planned, ring 2 gone, ring 3 as it was, and a ring whose plan names no model.
    agreed.rings[1] = ring_plan(1, 9, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
    agreed.rings.erase(2);
    auto nameless = ring_plan(5, 10, {}, {stage(self, 0, kLayers)});
    nameless.model.reset();
    agreed.rings[5] = nameless.encode_to_bytes();
    open.clear();
    testing::internal::CaptureStderr();
    co_await pass(agreed);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("tavrin: the head of ring 1 (plan 9) is open\n"), std::string::npos)
        << said;
    EXPECT_NE(
        said.find(
            "tavrin: the pool's rings could not all be headed here: the plan names no model\n"),
        std::string::npos)
        << said;
    open = co_await heads();
    CO_ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[1]->plan_version, 9u);
    EXPECT_EQ(open[3], kept);
    EXPECT_EQ(route_rings(*service), (std::vector<std::uint32_t>{1, 3}));

    // Every ring gone: no head, no route.
    open.clear();
    const cs::Agreed none;
    co_await pass(none);
    EXPECT_TRUE((co_await heads()).empty());
    EXPECT_TRUE(route_rings(*service).empty());
  });
}

TEST(PoolRingPass, AKilledEngineIsStartedAgainAndABadWindowIsNeverLoaded) {
  const auto& model = pool_model();
  with_home_service([&](HomeService& home) -> network::Task<void> {
    auto service = home.service;
    const NodeId self = service->id();
    const NodeId other = network::NodeKey::generate().id();
    auto pass = [&](const cs::Agreed& agreed) -> network::Task<void> {
      cs::Agreed copy = agreed;
      auto running = pool_ring_pass(root::pool_ring_parts(service), std::move(copy), self);
      co_await std::move(running);
    };
    auto heads = [&]() -> network::Task<HeadRingMap> {
      auto guard = co_await service->plans.pool_heads.lock.lock();
      co_return service->plans.pool_heads.rings;
    };

    // A copy of its own, imported in place: the fixture model stays sound for the other tests.
    test_support::TempFolder scratch;
    const std::filesystem::path file = scratch.path / "model.gguf";
    std::filesystem::copy_file(model.model, file);
    auto imported = store::import_model_file(*service->stores.models, file, {});
    CO_ASSERT_TRUE(imported.has_value());
    const Bytes blake3(imported->hash.bytes.begin(), imported->hash.bytes.end());
    cs::Agreed agreed;
    agreed.rings[1] = ring_plan(1, 5, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
    agreed.rings[2] = ring_plan(2, 6, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
    co_await pass(agreed);
    auto open = co_await heads();
    CO_ASSERT_EQ(open.size(), 2u);
    std::weak_ptr<ring::RingContext> killed = open[1]->session->context;
    const pid_t pid = open[1]->session->context->engine->pid();
    open.clear();

    // The shared engine is killed: both heads close, and the rings are headed again on another.
    testing::internal::CaptureStderr();
    ::kill(pid, SIGKILL);
    bool back = false;
    for (int i = 0; i < 600 && !back; ++i) {
      co_await network::sleep_for(std::chrono::milliseconds(100));
      auto now = co_await heads();
      back = killed.expired() && now.size() == 2 &&
             now[1]->session->context == now[2]->session->context;
    }
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(back) << said;
    EXPECT_NE(said.find("tavrin: the pool's engine stopped ("), std::string::npos) << said;
    EXPECT_NE(said.find("): starting it again (try 1 of 4)\n"), std::string::npos) << said;
    EXPECT_NE(said.find("tavrin: the head of ring 1 (plan 5) is open\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("tavrin: the pool's engine is back\n"), std::string::npos) << said;
    EXPECT_EQ(route_rings(*service), (std::vector<std::uint32_t>{1, 2}));

    // A byte of another window changes in the file: its engine is never started on it.
    const auto ranges = store::window_byte_ranges(imported->layout, LayerWindow{0, 3});
    CO_ASSERT_TRUE(ranges.has_value() && !ranges->empty());
    test_support::flip_keeping_time(file, ranges->back().begin + ranges->back().size() / 2);
    agreed.rings[3] =
        ring_plan(3, 7, blake3, {stage(self, 0, 3), stage(other, 3, kLayers)}).encode_to_bytes();
    testing::internal::CaptureStderr();
    co_await pass(agreed);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        said.find("tavrin: the pool's rings could not all be headed here: the model file of "),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("no longer matches the model's hash"), std::string::npos) << said;
    open = co_await heads();
    EXPECT_FALSE(open.contains(3));
    EXPECT_EQ(open.size(), 2u);
    open.clear();
  });
}

// The steps of a routed question, or its failure.
struct Routed {
  std::vector<v1::AskResponse> steps;
  std::optional<std::string> failure;
};

network::Task<Routed> route(std::shared_ptr<NodeService> service, std::uint32_t max_tokens) {
  v1::AskRequest request;
  request.prompt = "one two three";
  request.max_tokens = max_tokens;
  request.temperature = 0;
  auto [sender, stream] = ask::AskSteps::make(co_await boost::asio::this_coro::executor);
  auto routed =
      co_await ask::route_ask(root::ask_road(service), std::move(request), std::move(sender));
  Routed out;
  while (auto item = co_await stream.next()) {
    if (*item)
      out.steps.push_back(std::move(**item));
    else
      out.failure = item->error().message;
  }
  if (!routed) out.failure = routed.error().message;
  co_return out;
}

TEST(PoolRingAsk, AQuestionRunsOnTheLeastBusyThenFastestRingHereAndEndsWithItsProof) {
  const auto& model = pool_model();
  with_home_service([&](HomeService& home) -> network::Task<void> {
    auto service = home.service;
    const NodeId self = service->id();
    auto imported = store::import_model_file(*service->stores.models, model.model, {});
    CO_ASSERT_TRUE(imported.has_value());
    const Bytes blake3(imported->hash.bytes.begin(), imported->hash.bytes.end());
    // Two rings of the model in the cluster log, both headed here; no plan of the cluster's own.
    const auto signer = cs::SigningKey::from_seed(service->identity.key.seed());
    for (const auto& [ring, version] : {std::pair{1u, 5u}, {2u, 6u}}) {
      auto plan = ring_plan(ring, version, blake3, {stage(self, 0, kLayers)}).encode_to_bytes();
      auto command = cs::sign_plan(signer, std::move(plan));
      auto refused = co_await service->log.consensus->cluster_log->write(std::move(command));
      EXPECT_EQ(refused.value_or(""), "");
      CO_ASSERT_TRUE(!refused.has_value());
    }
    for (int i = 0; i < 200 && home.agreed().rings.size() < 2; ++i)
      co_await network::sleep_for(std::chrono::milliseconds(50));
    CO_ASSERT_EQ(home.agreed().rings.size(), 2u);
    auto pass = pool_ring_pass(root::pool_ring_parts(service), home.agreed(), self);
    co_await std::move(pass);
    HeadRingMap heads;
    {
      auto guard = co_await service->plans.pool_heads.lock.lock();
      heads = service->plans.pool_heads.rings;
    }
    CO_ASSERT_EQ(heads.size(), 2u);
    EXPECT_FALSE(service->plans.current_view().has_value());

    auto ring_of = [](const Routed& r) -> std::optional<std::uint32_t> {
      if (r.steps.empty() || !r.steps.back().proof()) return std::nullopt;
      return r.steps.back().proof()->ring;
    };
    // Ring 2 answered faster lately: it is asked, and the answer joins its record.
    heads[2]->speed.with([](auto& s) { s.push_back({now_unix_ms(), 1000, 10}); });
    auto asked = co_await route(service, 4);
    EXPECT_EQ(asked.failure.value_or(""), "");
    CO_ASSERT_TRUE(!asked.failure.has_value());
    EXPECT_EQ(ring_of(asked), 2u);
    CO_ASSERT_TRUE(asked.steps.size() >= 3u);  // pieces, Done, the proof
    EXPECT_TRUE(asked.steps[0].piece());
    const auto* done = asked.steps[asked.steps.size() - 2].done();
    CO_ASSERT_TRUE(done != nullptr);
    EXPECT_EQ(done->generated_tokens, 4u);
    std::uint64_t charged = std::uint64_t{done->prompt_tokens} + done->generated_tokens;
    EXPECT_EQ(asked.steps.back().proof()->plan_version, 6u);
    const auto samples = heads[2]->speed.copy();
    CO_ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples.back().tokens, 4u)
        << "the speed counts the tokens generated, not those charged";
    EXPECT_TRUE(heads[1]->speed.copy().empty());
    EXPECT_EQ(heads[1]->in_flight.load(), 0);
    EXPECT_EQ(heads[2]->in_flight.load(), 0);

    // A question in flight on ring 2 sends the next to ring 1, slower as it is.
    heads[2]->in_flight.fetch_add(1);
    asked = co_await route(service, 2);
    heads[2]->in_flight.fetch_sub(1);
    EXPECT_EQ(asked.failure.value_or(""), "");
    CO_ASSERT_TRUE(!asked.failure.has_value());
    EXPECT_EQ(ring_of(asked), 1u);
    EXPECT_EQ(heads[1]->speed.copy().size(), 1u);
    EXPECT_EQ(heads[1]->in_flight.load(), 0);
    CO_ASSERT_TRUE(asked.steps.size() >= 3u);
    const auto* second = asked.steps[asked.steps.size() - 2].done();
    CO_ASSERT_TRUE(second != nullptr);
    charged += std::uint64_t{second->prompt_tokens} + second->generated_tokens;
    // Both answers were charged: their tokens wait for the log or the log took them. The ledger
    // task writes what waits at its own times, so the sum settles once a write in flight lands.
    auto spent_tokens = [&] {
      std::uint64_t sum = 0;
      for (const auto& r : service->ledger->spent()->copy()) sum += r.tokens;
      for (const auto& [day, askers] : home.agreed().usage)
        for (const auto& [asker, tokens] : askers) sum += tokens;
      return sum;
    };
    for (int i = 0; i < 200 && spent_tokens() != charged; ++i)
      co_await network::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(spent_tokens(), charged) << "both answers were charged";
  });
}

}  // namespace
}  // namespace tavrin::service::ask
