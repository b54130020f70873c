// The device watches: the GPU-memory watch's decisions round by round, its task over the service
// (a budget that holds the GPU, a lowering whose re-application fails), and the engine-core
// adjustment on a real engine, started by a new budget: it lowers the threads, never raises them,
// and says so when the engine refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/common/task_group.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/service/watches/device_watches.hpp"
#include "tavrin/test_support/fake_device.hpp"
#include "tavrin/test_support/fake_handles.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::watches {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Act = GpuDecision::Act;

constexpr std::uint64_t MiB = 1 << 20;
// 9 MiB a layer: every 10 MiB that other programs leave fits one layer.
constexpr std::uint64_t kLayerBytes = 9 * MiB;

// The memory of a GPU of 4 GiB on which `fit` layers fit beside the other programs, the engine
// holding `engine` bytes of them (so fit × 10 MiB − engine bytes are free).
GpuMemory memory_for(std::uint64_t fit, std::uint64_t engine) {
  const std::uint64_t total = 4096 * MiB;
  const std::uint64_t others = total - fit * 10 * MiB;
  return GpuMemory{total, others + engine, engine};
}

TEST(GpuMemoryWatch, LowersAfterTwoRoundsOfPressureAndRaisesAfterSixFree) {
  struct Case {
    std::string name;
    std::uint32_t planned, loaded;
    std::vector<GpuMemory> rounds;  // the last one decides
    Act act;
    std::uint32_t target, cap;
  };
  const auto taken = memory_for(30, 290 * MiB);   // 30 layers fit, 10 MiB free
  const auto roomy = memory_for(100, 300 * MiB);  // everything fits, 700 MiB free
  const auto thirty = memory_for(30, 20 * MiB);   // 30 fit, 280 MiB free
  const auto six = [](GpuMemory m) { return std::vector<GpuMemory>(6, m); };
  const std::vector<Case> cases{
      {"taken once", 40, 40, {taken}, Act::wait, 30, UINT32_MAX},
      {"taken twice", 40, 40, {taken, taken}, Act::lower, 30, 30},
      {"a calm round between", 40, 40, {taken, roomy, taken}, Act::wait, 30, UINT32_MAX},
      {"taken but nothing above the fit", 40, 30, {taken, taken}, Act::wait, 30, UINT32_MAX},
      {"free five times", 40, 30, std::vector<GpuMemory>(5, roomy), Act::wait, 40, UINT32_MAX},
      {"free six times: no cap", 40, 30, six(roomy), Act::raise, 40, UINT32_MAX},
      {"small part, margin 1", 8, 7, six(roomy), Act::raise, 8, UINT32_MAX},
      {"room for part of the step: cap stays", 40, 20, six(thirty), Act::raise, 30, 30},
      {"less than a step more fits", 40, 30, six(memory_for(35, 50 * MiB)), Act::wait, 35,
       UINT32_MAX},
      {"everything loaded", 40, 40, six(roomy), Act::wait, 40, UINT32_MAX},
      {"pressure breaks a free streak",
       40,
       30,
       {roomy, roomy, roomy, roomy, roomy, memory_for(20, 190 * MiB), roomy},
       Act::wait,
       40,
       UINT32_MAX},
  };
  for (const auto& c : cases) {
    GpuWatchStreaks streaks;
    GpuDecision d;
    for (const auto& m : c.rounds)
      d = gpu_watch_round(streaks, GpuRound{c.planned, c.loaded, m, kLayerBytes});
    EXPECT_EQ(d.act, c.act) << c.name;
    EXPECT_EQ(d.target, c.target) << c.name;
    if (d.act != Act::wait) {
      EXPECT_EQ(d.cap, c.cap) << c.name;
      EXPECT_EQ(streaks.taken + streaks.free, 0u) << c.name << ": acting starts the streaks again";
    }
  }
  EXPECT_EQ(gpu_decision_line({Act::lower, 30, 30}, 40),
            "tavrin: other programs took the GPU's memory: 40 layers there become 30\n");
  EXPECT_EQ(gpu_decision_line({Act::raise, 40, UINT32_MAX}, 30),
            "tavrin: the GPU's memory is free again: 30 layers there become 40\n");
  EXPECT_EQ(gpu_decision_line({Act::wait, 40, UINT32_MAX}, 30), "");
  // Memory figures that do not add up (in use above the total, the engine above the use) count
  // as nothing free and nothing available, not as wrapped-around plenty.
  GpuWatchStreaks streaks;
  const auto odd =
      gpu_watch_round(streaks, GpuRound{40, 40, GpuMemory{MiB, 2 * MiB, 0}, kLayerBytes});
  EXPECT_EQ(odd.target, 0u);
  EXPECT_EQ(streaks.taken, 1u);
  EXPECT_EQ(gpu_bytes_per_layer(0, 360, 40), 9u);
  EXPECT_EQ(gpu_bytes_per_layer(0, 360, 0), 360u);
  EXPECT_EQ(gpu_bytes_per_layer(0, 0, 40), 1u);
  EXPECT_EQ(gpu_bytes_per_layer(77, 360, 40), 77u);
}

v1::PlacementPlan gpu_plan(const NodeId& self) {
  v1::PlacementPlan p;
  p.version = 5;
  p.model = v1::ModelRef{.name = "fixture",
                         .quantization = "",
                         .blake3 = Bytes(32, 4),
                         .layer_count = 40,
                         .hidden_dim = 0};
  v1::Stage s;
  s.node = v1::NodeId{};
  s.node->ed25519_public_key.assign(self.bytes.begin(), self.bytes.end());
  s.layer_end = 40;
  s.gpu = 1;
  s.gpu_layers = 40;
  p.stages.push_back(s);
  return p;
}

// The handles that following a plan reads on a device of one member with no model store, and the
// watch's GPU layer cap.
struct GpuWatched {
  test_support::FakeDevice device;
  std::shared_ptr<runs::RunState> run;
  core::PlanBoard board;
  GpuWatch gpu;
  std::ostringstream said, errors;
  GpuWatched(boost::asio::any_io_executor executor, const fs::path& data)
      : device{.id = network::NodeKey::generate().id(), .data = data},
        run(std::make_shared<runs::RunState>(executor)),
        board(executor) {}
  GpuWatchParts parts(boost::asio::any_io_executor executor) {
    auto follower = std::make_shared<runs::Follower>(
        runs::Follower{.board = board,
                       .run = run,
                       .device = device.facts(),
                       .peers = test_support::fake_peers(
                           std::make_shared<network::MemberSet>(std::vector<NodeId>{device.id})),
                       .devices = std::make_shared<runs::DeviceTable>("devices"),
                       .models = nullptr,
                       .gpu_cap = gpu.cap(),
                       .executor = executor,
                       // The follower's own lines go to the terminal: the watch's are checked.
                       .output = core::Output(),
                       .files = nullptr,
                       .forget_gpu = {},
                       .time_layer = {},
                       .again = {}});
    return GpuWatchParts{
        .follower = follower, .gpu_cap = gpu.cap(), .output = core::Output(said, errors)};
  }
};

TEST(GpuMemoryWatch, HoldsWhileTheBudgetSaysSoAndLiftsTheCapWhenThePartDoesNotOpenAgain) {
  test_support::TempFolder dir;
  test_support::run_async(
      [&]() -> network::Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        GpuWatched w(executor, dir.path);
        // A running part with 40 layers on the GPU, of a model file whose layers take 9 MiB each.
        const fs::path file = dir.path / "model.gguf";
        std::ofstream(file).close();
        fs::resize_file(file, 40 * kLayerBytes);
        auto context = std::make_shared<ring::RingContext>();
        context->gpu_layers_loaded = 40;
        runs::PlanPart part;
        part.windows = {{0, 41}};
        part.gpu = 1;
        part.gpu_layers = 40;
        w.run->local.part = part;
        w.run->local.engine = runs::EngineSetup{};
        w.run->local.engine->engine = context;
        w.run->local.engine->model_path = file;
        EXPECT_TRUE(w.board.publish(gpu_plan(w.device.id)));
        v1::Budget hold;
        hold.hold_gpu = true;
        w.device.budget->set(hold);

        int measured = 0;
        GpuWatchSetup setup;
        setup.period = milliseconds(20);
        setup.measure = [&]() -> std::optional<GpuMemory> {
          ++measured;
          return memory_for(30, 290 * MiB);
        };
        TaskGroup watch(executor);
        watch.spawn(watch_gpu_memory(w.parts(executor), setup));
        auto holding = network::sleep_for(milliseconds(300));
        co_await std::move(holding);
        EXPECT_EQ(measured, 0) << "a budget that holds the GPU stops the watch";

        w.device.budget->set(std::nullopt);
        const auto until = steady_clock::now() + seconds(20);
        while (!w.run->local.start_error && w.run->local.part && steady_clock::now() < until) {
          auto pause = network::sleep_for(milliseconds(20));
          co_await std::move(pause);
        }
        auto settle = network::sleep_for(milliseconds(200));
        co_await std::move(settle);
        auto closing = watch.close();
        co_await std::move(closing);
        EXPECT_EQ(w.errors.str(),
                  "tavrin: other programs took the GPU's memory: 40 layers there become 30\n"
                  "tavrin: the part did not open again (this device has no model store); the GPU's "
                  "cap is lifted\n");
        EXPECT_EQ(w.said.str(), "");
        EXPECT_EQ(measured, 2) << "after the re-application the part is gone and rounds skip";
        EXPECT_EQ(w.gpu.cap()->load(), UINT32_MAX);
      },
      seconds(60));
}

constexpr std::uint32_t kLayers = 4;

fs::path engine_program() {
  return engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine");
}

TEST(EngineCores, ANewBudgetLowersTheEnginesThreadsAndNeverRaisesThem) {
  test_support::FixtureModel model(kLayers, 3);
  test_support::TempFolder dir;
  test_support::run_async(
      [&]() -> network::Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        test_support::FakeDevice device{.id = network::NodeKey::generate().id(), .data = dir.path};
        auto run = std::make_shared<runs::RunState>(executor);
        std::ostringstream said, errors;
        const EngineCoreParts parts{
            .device = device.facts(), .run = run, .output = core::Output(said, errors)};
        // The owner's new budgets start the adjustment as a task of their own, as the device's
        // route does.
        TaskGroup errands(executor);
        auto h = engine_host::start_engine(engine_program().string(), 1 << 22);
        CO_ASSERT_TRUE(h.has_value());
        engine_host::LoadOptions o;
        o.path = model.model.string();
        o.layer_end = kLayers + 1;
        o.max_tokens = 64;
        auto shard = engine_host::load_shard(*h, o);
        CO_ASSERT_TRUE(shard.has_value());
        auto context = std::make_shared<ring::RingContext>();
        context->windows = {ring::WindowSpec::from_shard(*shard)};
        context->engine = std::make_shared<ring::EngineLock>(std::move(*h));
        run->local.engine = runs::EngineSetup{};
        run->local.engine->engine = context;
        run->local.engine->threads = 4;

        struct Case {
          std::string name;
          std::uint32_t cores;  // 0: all of them
          std::string line;
          std::uint32_t threads;
        };
        const std::vector<Case> cases{
            {"one core offered", 1, "tavrin: the engine runs on 1 cores now, as its owner offers\n",
             1},
            {"more cores offered", 2, "", 1},
            {"all cores offered", 0, "", 1},
        };
        for (const auto& c : cases) {
          v1::Budget budget;
          budget.cpu_cores = c.cores;
          errors.str("");
          device.budget->set(budget);
          start_engine_core_adjustment(parts, errands);
          // The adjustment runs as a task of its own: let it end.
          for (int i = 0; i < 100 && run->local.engine->threads != c.threads; ++i) {
            auto pause = network::sleep_for(milliseconds(20));
            co_await std::move(pause);
          }
          auto settle = network::sleep_for(milliseconds(200));
          co_await std::move(settle);
          EXPECT_EQ(errors.str(), c.line) << c.name;
          EXPECT_EQ(run->local.engine->threads, c.threads) << c.name;
        }

        // An engine that refuses keeps its count and says why.
        run->local.engine->threads = 4;
        context->windows.front().shard = 999;
        v1::Budget one;
        one.cpu_cores = 1;
        device.budget->set(one);
        errors.str("");
        {
          auto adjusting = adjust_engine_cores(parts);
          co_await std::move(adjusting);
        }
        const std::string err = errors.str();
        EXPECT_TRUE(err.starts_with("tavrin: the engine's cores stay as they were: ")) << err;
        EXPECT_EQ(run->local.engine->threads, 4u);

        // No engine: nothing to adjust.
        run->local.engine.reset();
        errors.str("");
        {
          auto adjusting = adjust_engine_cores(parts);
          co_await std::move(adjusting);
        }
        EXPECT_EQ(errors.str(), "");
        auto closing = errands.close();
        co_await std::move(closing);
      },
      seconds(120));
}

}  // namespace
}  // namespace tavrin::service::watches
