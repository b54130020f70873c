// The layer timing: the window it chooses, its line, and real timings with this build's engine on
// a fixture model: one started by the plan follower on a device that the plan leaves out, none
// again for the same model, none while another runs, a failure that keeps the last probe, an engine
// killed before it answered that is started again, and a window whose bytes do not match that is
// never loaded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavrin/common/task_group.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/fetch/fetch.hpp"
#include "tavrin/service/runs/layer_timing.hpp"
#include "tavrin/service/runs/plan_follower.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/fake_device.hpp"
#include "tavrin/test_support/fake_handles.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/flip_byte.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The fixture model, the layer count in each plan and most stages here share this number. For a
// plan over 0..6 the timed layer is (6 - 1) / 2 = 2.
constexpr std::uint32_t kLayers = 6;

// Built on the first call and shared by the tests of this process, so a test must not change its
// file: one that needs damaged bytes works on a copy.
test_support::FixtureModel& model() {
  static test_support::FixtureModel m(kLayers, 11);
  return m;
}

// Used where a test starts the engine itself or wraps it in a script. The timings run through
// `time_running_layer` find their engine by TAVRIN_ENGINE instead.
fs::path engine_program() {
  return engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine");
}

v1::Stage stage_of(const NodeId& id, std::uint32_t begin, std::uint32_t end) {
  v1::Stage s;
  s.node = v1::NodeId{};
  s.node->ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  s.layer_begin = begin;
  s.layer_end = end;
  return s;
}

// The layer count stays 6 even when the stages reach 40. `timed_window` is still expected to
// answer 19..20 for those, so the stages' ends decide the window, not this count.
v1::PlacementPlan plan_of(std::uint64_t version, Bytes hash, std::vector<v1::Stage> stages) {
  v1::PlacementPlan p;
  p.version = version;
  p.model = v1::ModelRef{.name = "fixture",
                         .quantization = "",
                         .blake3 = std::move(hash),
                         .layer_count = kLayers,
                         .hidden_dim = 0};
  p.stages = std::move(stages);
  return p;
}

// Expands to two declarations, so it cannot be the body of an unbraced `if`, and `var` must be new
// in its scope. Temporaries in `call` are gone before the await, so the task has to own what it
// uses.
#define AWAIT(var, call)  \
  auto var##_task = call; \
  auto var = co_await std::move(var##_task)

// Polls every 50 ms and yields in between, so that tasks on the same executor can make the
// condition true. `holds` is taken by value: it lives in the coroutine's frame after the caller's
// lambda has gone.
network::Task<bool> eventually(std::function<bool()> holds, seconds limit = seconds(120)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (holds()) co_return true;
    co_await network::sleep_for(milliseconds(50));
  }
  // One more look after the deadline: a condition met during the last sleep still counts, and a
  // limit of zero still checks once.
  co_return holds();
}

TEST(LayerTiming, ChoosesOneLayerFromTheMiddleOfTheModel) {
  const NodeId other = network::NodeKey::generate().id();
  const Bytes hash(32, 3);
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stages;
    std::optional<LayerWindow> window;
  };
  // With stages, the expected layer is (largest end - 1) / 2: 40 gives 19, 3 gives 1, 2 gives 0.
  // An end of 0 must not wrap below zero and gives layer 0; without stages there is no window.
  const std::vector<Case> cases{
      {{{0, 20}, {20, 40}}, LayerWindow{19, 20}},
      {{{20, 40}, {0, 20}}, LayerWindow{19, 20}},  // the largest end, not the last stage's
      {{{0, 1}}, LayerWindow{0, 1}},
      {{{0, 0}}, LayerWindow{0, 1}},
      {{{0, 2}}, LayerWindow{0, 1}},
      {{{0, 3}}, LayerWindow{1, 2}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<v1::Stage> stages;
    for (auto [b, e] : c.stages) stages.push_back(stage_of(other, b, e));
    EXPECT_EQ(timed_window(plan_of(1, hash, stages)), c.window) << c.stages.size();
  }
  // The stages alone would give layer 19. Without a model, or with a hash of 31 bytes instead of
  // 32, there must be no window at all.
  auto nameless = plan_of(1, hash, {stage_of(other, 0, 40)});
  nameless.model.reset();
  EXPECT_EQ(timed_window(nameless), std::nullopt);
  EXPECT_EQ(timed_window(plan_of(1, Bytes(31, 3), {stage_of(other, 0, 40)})), std::nullopt);
}

TEST(LayerTiming, PrintsTheMillisecondsWithOneDecimal) {
  EXPECT_EQ(layer_time_line(0.0125),
            "tavrin: one layer of the running model takes this device 12.5 ms\n");
  // A probe keeps its seconds as a float, and 0.0125 as a float is slightly more than as a double.
  // One decimal hides the difference, so both print 12.5.
  EXPECT_EQ(layer_time_line(static_cast<float>(0.0125)),
            "tavrin: one layer of the running model takes this device 12.5 ms\n");
  EXPECT_EQ(layer_time_line(0.0001),
            "tavrin: one layer of the running model takes this device 0.1 ms\n");
  // Long times stay in milliseconds, without a change of unit or a thousands separator.
  EXPECT_EQ(layer_time_line(2.0),
            "tavrin: one layer of the running model takes this device 2000.0 ms\n");
}

TEST(LayerTiming, FindsTheNodeAmongStagesAndReplicas) {
  const NodeId self = network::NodeKey::generate().id(), other = network::NodeKey::generate().id();
  auto plan = plan_of(1, Bytes(32, 3), {stage_of(other, 0, kLayers)});
  EXPECT_FALSE(plan_names_node(plan, self));
  v1::Replica r;
  // The node appears only as a replica here, with no stage of its own, so the answer turns true by
  // the replica list alone.
  r.node = stage_of(self, 0, kLayers).node;
  plan.replicas.push_back(r);
  EXPECT_TRUE(plan_names_node(plan, self));
  plan.replicas.front().node->ed25519_public_key.pop_back();  // 31 bytes name nobody
  EXPECT_FALSE(plan_names_node(plan, self));
}

// The first layer reads tokens, the others hidden states: both are timed.
TEST(LayerTiming, TimesTheFirstLayerAndAMiddleOne) {
  for (std::uint32_t layer : {0u, 2u}) {
    auto speed = probe_layer(engine_program().string(), model().model.string(), layer, 1);
    ASSERT_TRUE(speed.has_value()) << layer << ": " << speed.error().message;
    EXPECT_GT(speed->seconds_per_layer, 0.0) << layer;
    // Zero is accepted for an extra token but not for the layer itself, whose time must be above
    // zero.
    EXPECT_GE(speed->seconds_per_extra_token, 0.0) << layer;
  }
  // Layer 2 was just timed from the real file, so only the path can be the cause. The failure has
  // to come back as an error value.
  auto missing =
      probe_layer(engine_program().string(), (model().dir.path / "absent.gguf").string(), 2, 1);
  EXPECT_FALSE(missing.has_value());
}

// A device of two members with a model store in its data folder and nothing running: the layer
// timing's probe, the fetches of the windows it times, and the plan follower that starts it.
struct Timed {
  // Stays ahead of `members`: members are initialised in the order they are declared, and the
  // member set is built from `device.id`.
  test_support::FakeDevice device;
  // Null when the store did not open. The constructor's EXPECT does not end the test, so each test
  // checks this pointer before it goes on.
  std::shared_ptr<store::ModelStore> models;
  core::PlanBoard board;
  std::shared_ptr<RunState> run;
  // Holds the last measurement and the flag of a running timing. Both are handed out as shared
  // objects, so a test can set the flag and the follower's timing sees it.
  Probing probing;
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<fetch::Fetch> fetch;

  Timed(boost::asio::any_io_executor executor, const fs::path& data)
      : device{.id = network::NodeKey::generate().id(), .data = data},
        board(executor),
        run(std::make_shared<RunState>(executor)),
        members(std::make_shared<network::MemberSet>(
            std::vector<NodeId>{device.id, network::NodeKey::generate().id()})) {
    auto opened = store::open_model_store_in(data / "models");
    EXPECT_TRUE(opened.has_value());
    if (opened) models = std::make_shared<store::ModelStore>(std::move(*opened));
    // Made in the body, not in the initialiser list, because it takes the store opened just above.
    // Its status part is new and nothing here fills it, so no member is known to hold a model.
    fetch = std::make_shared<fetch::Fetch>(fetch::FetchParts{
        .self = device.id,
        .board = board,
        .peers = test_support::fake_peers(members),
        .members = std::make_shared<status::StatusPart>(),
        .models = models,
        .fetching = std::make_shared<status::Named<std::optional<ModelFetch>>>("fetching"),
        .output = core::Output()});
  }
  // The fetch and the follower share ownership of the store, so it is closed here explicitly
  // rather than when the last pointer goes.
  ~Timed() {
    if (models) store::close_model_store(*models);
  }

  // Each call builds a new value around the same probe and flag. A timing started directly by a
  // test therefore sees what the follower's timing left behind.
  LayerTiming timing() const {
    return LayerTiming{.probe = probing.probe(),
                       .probing = probing.running(),
                       .models = models,
                       .device = device.facts(),
                       .output = core::Output(),
                       .files = fetch};
  }
  std::shared_ptr<const Follower> follower(boost::asio::any_io_executor executor) const {
    return std::make_shared<const Follower>(Follower{
        .board = board,
        .run = run,
        .device = device.facts(),
        .peers = test_support::fake_peers(members),
        .devices = std::make_shared<DeviceTable>("devices"),
        .models = models,
        .gpu_cap = std::make_shared<std::atomic<std::uint32_t>>(UINT32_MAX),
        .executor = executor,
        .output = core::Output(),
        .files = fetch,
        .forget_gpu = {},
        .time_layer =
            [timing = timing()](v1::PlacementPlan plan, boost::asio::any_io_executor blocking) {
              // The captured timing is not moved from, so the callback can be called again for the
              // next plan; the plan and the executor belong to this one call.
              return time_running_layer(timing, std::move(plan), std::move(blocking));
            },
        .again = {}});
  }
};

TEST(LayerTiming, ADeviceThePlanLeavesOutTimesALayerOncePerModel) {
  ::setenv("TAVRIN_ENGINE", (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").c_str(), 1);
  test_support::TempFolder dir;
  test_support::run_async(
      [&]() -> network::Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        Timed timed(executor, dir.path);
        // A plain ASSERT returns from the function, which a coroutine does not allow, hence the
        // CO_ form.
        CO_ASSERT_TRUE(timed.models != nullptr);
        auto imported = store::import_model_file(*timed.models, model().model, {});
        CO_ASSERT_TRUE(imported.has_value());
        const Bytes hash(imported->hash.bytes.begin(), imported->hash.bytes.end());
        const NodeId other = network::NodeKey::generate().id();

        // The follower runs beside this coroutine and advances while the test awaits something.
        TaskGroup follower(executor);
        follower.spawn(follow_plans(timed.follower(executor), {}));

        // Another timing runs: a plan that leaves this device out starts none.
        timed.probing.running()->store(true);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(timed.board.publish(plan_of(1, hash, {stage_of(other, 0, kLayers)})));
        // The fault is the sign that the follower has dealt with the plan, which does not name
        // this device.
        AWAIT(settled, eventually([&] { return timed.run->fault.copy().has_value(); }));
        EXPECT_TRUE(settled);
        // That nothing starts cannot be waited for, so a timing started by mistake gets 300 ms to
        // print something.
        auto pause = network::sleep_for(milliseconds(300));
        co_await std::move(pause);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(timed.probing.running()->load())
            << "a refused start clears the running timing's flag";
        EXPECT_FALSE(timed.probing.probe()->copy().has_value());
        // The test raised this flag, so no timing will lower it. Left up, it would refuse the next
        // plan too.
        timed.probing.running()->store(false);

        // The next such plan times layer 2 of the 6 and keeps the measurement.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(timed.board.publish(plan_of(2, hash, {stage_of(other, 0, kLayers)})));
        AWAIT(measured, eventually([&] { return timed.probing.probe()->copy().has_value(); }));
        // The probe may be set before the timing has finished, so the flag is awaited too before
        // the output is taken.
        AWAIT(ended, eventually([&] { return !timed.probing.running()->load(); }));
        EXPECT_TRUE(ended);
        std::string err = testing::internal::GetCapturedStderr();
        // Checked only after the capture has ended: leaving earlier would keep stderr captured for
        // the tests that follow.
        CO_ASSERT_TRUE(measured);
        const auto probe = *timed.probing.probe()->copy();
        EXPECT_EQ(probe.model_blake3, hash);
        EXPECT_GT(probe.seconds_per_layer, 0.0f);
        EXPECT_GE(probe.seconds_per_extra_token, 0.0f);
        EXPECT_NE(err.find(layer_time_line(probe.seconds_per_layer)), std::string::npos) << err;

        // The same model again: nothing is measured.
        testing::internal::CaptureStderr();
        {
          // Called directly, not through the board, so that its end can be awaited exactly. The
          // version is new but the hash is not: the hash decides.
          auto again =
              time_running_layer(timed.timing(), plan_of(3, hash, {stage_of(other, 0, kLayers)}));
          co_await std::move(again);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(timed.probing.probe()->copy()->seconds_per_layer, probe.seconds_per_layer);

        // Another model that this store lacks: the failure is printed and the probe stays.
        testing::internal::CaptureStderr();
        {
          // The hash has its full 32 bytes, so it passes the length check and fails only when the
          // model is looked for.
          auto absent = time_running_layer(timed.timing(),
                                           plan_of(4, Bytes(32, 9), {stage_of(other, 0, kLayers)}));
          co_await std::move(absent);
        }
        err = testing::internal::GetCapturedStderr();
        // A model that neither the store nor any member holds.
        EXPECT_EQ(err,
                  "tavrin: measuring a layer of the running model failed: no member holds the "
                  "model to fetch it "
                  "from\n");
        EXPECT_EQ(timed.probing.probe()->copy()->model_blake3, hash);
        // The flag must fall after a failure as well, or no later timing could start.
        EXPECT_FALSE(timed.probing.running()->load());

        // The follower works on `timed` and its store, so it has to end before they are destroyed.
        auto closing = follower.close();
        co_await std::move(closing);
      },
      seconds(300), milliseconds(200));
}

// This build's engine behind a script that kills itself with SIGKILL on its first `kills` starts;
// every start is counted in the file "starts" beside it.
fs::path engine_killed_first(const fs::path& dir, int kills) {
  const fs::path script = dir / "engine.sh";
  // `n` is the count before this start. With one kill, the first start reads 0, writes 1 and dies;
  // the second reads 1, writes 2 and becomes the engine through `exec`. The temporary stream
  // closes the file at the end of the statement, before anything runs it.
  std::ofstream(script) << fmt::format(
      "#!/bin/sh\n"
      "n=$(cat '{0}/starts' 2>/dev/null || echo 0)\n"
      "echo $((n + 1)) > '{0}/starts'\n"
      "if [ \"$n\" -lt {1} ]; then kill -9 $$; fi\n"
      "exec '{2}' \"$@\"\n",
      dir.string(), kills, engine_program().string());
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Gives 0 when no engine has started yet: reading from a file that is not there leaves `n` as it
// was.
int starts(const fs::path& dir) {
  int n = 0;
  std::ifstream(dir / "starts") >> n;
  return n;
}

// TAVRIN_ENGINE holds for the whole process, so the test sets it back at its end; later tests
// would otherwise look for a script in a removed folder.
TEST(LayerTiming, AKilledEngineIsStartedAgainAndABadWindowIsNeverLoaded) {
  test_support::TempFolder dir;
  ::setenv("TAVRIN_ENGINE", engine_killed_first(dir.path, 1).c_str(), 1);
  test_support::run_async(
      [&]() -> network::Task<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        Timed timed(executor, dir.path);
        CO_ASSERT_TRUE(timed.models != nullptr);
        // A copy of its own, imported in place: the fixture model stays sound for the others.
        const fs::path file = dir.path / "model.gguf";
        fs::copy_file(model().model, file);
        auto imported = store::import_model_file(*timed.models, file, {});
        CO_ASSERT_TRUE(imported.has_value());
        const Bytes hash(imported->hash.bytes.begin(), imported->hash.bytes.end());
        const auto plan =
            plan_of(1, hash, {stage_of(network::NodeKey::generate().id(), 0, kLayers)});

        // The first engine is killed before it answers: the timing starts another, which times.
        testing::internal::CaptureStderr();
        {
          auto timing = time_running_layer(timed.timing(), plan);
          co_await std::move(timing);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(timed.probing.probe()->copy().has_value()) << err;
        CO_ASSERT_TRUE(timed.probing.probe()->copy().has_value());
        // One start was killed and one answered.
        EXPECT_EQ(starts(dir.path), 2);
        EXPECT_NE(err.find("tavrin: the engine timing a layer stopped ("), std::string::npos)
            << err;
        EXPECT_NE(err.find("): starting it again (try 1 of 4)\n"), std::string::npos) << err;
        EXPECT_NE(err.find(layer_time_line(timed.probing.probe()->copy()->seconds_per_layer)),
                  std::string::npos)
            << err;

        // A byte of the timed layer changes in the file: it is refused, and no engine starts.
        const auto window = timed_window(plan);
        CO_ASSERT_TRUE(window.has_value());
        const auto ranges = store::window_byte_ranges(imported->layout, *window);
        CO_ASSERT_TRUE(ranges.has_value() && !ranges->empty());
        // The middle of a range lies within the timed window: a range from 1000 of 400 bytes is
        // changed at 1200.
        test_support::flip_keeping_time(file, ranges->back().begin + ranges->back().size() / 2);
        // With the old probe in place the model would count as measured, and the changed file
        // would never be read.
        timed.probing.probe()->set(std::nullopt);
        testing::internal::CaptureStderr();
        {
          auto timing = time_running_layer(timed.timing(), plan);
          co_await std::move(timing);
        }
        err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(timed.probing.probe()->copy().has_value());
        // The script no longer kills at this count, so an unchanged 2 means that the window was
        // refused before any start.
        EXPECT_EQ(starts(dir.path), 2);
        EXPECT_NE(err.find("tavrin: measuring a layer of the running model failed: the model file "
                           "of "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("no longer matches the model's hash"), std::string::npos) << err;
      },
      seconds(300), milliseconds(200));
  ::setenv("TAVRIN_ENGINE", (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").c_str(), 1);
}

}  // namespace
}  // namespace tavrin::service::runs
