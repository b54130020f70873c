// Measuring this device again: the measured description, the re-measurement on the cluster's
// request, the GPU re-detection and the forgetting of a GPU gone, all with measurements and GPU
// listings made up by the test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "tavrin/common/time.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/runs/gpu_loss.hpp"
#include "tavrin/service/runs/layer_timing.hpp"
#include "tavrin/service/watches/remeasure.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::watches;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

v1::Accelerator accelerator(v1::Backend backend, std::uint64_t memory) {
  v1::Accelerator a;
  a.backend = backend;
  a.name = backend == v1::BACKEND_CPU ? "cpu" : "gpu";
  a.memory_bytes = memory;
  return a;
}

v1::DeviceInfo description() {
  v1::DeviceInfo d;
  d.name = "box";
  d.cpu_model = "Test CPU";
  d.cpu_cores = 8;
  d.memory_total_bytes = 16 * kGiB;
  d.accelerators = {accelerator(v1::BACKEND_CPU, 16 * kGiB),
                    accelerator(v1::BACKEND_VULKAN, 8 * kGiB)};
  return d;
}

// 2 GB/s of memory, 3 TFLOPS, 500 MB/s from the disk; the threads asked for are noted.
struct FakeMeasurements {
  std::shared_ptr<std::atomic<std::uint32_t>> threads =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  Measurers measurers(bool failing = false) const {
    Measurers m;
    m.processor = [t = threads, r = runs, failing](std::uint32_t n) {
      t->store(n);
      ++*r;
      if (failing) throw std::runtime_error("no processor");
      return std::pair<double, double>{2e9, 3e12};
    };
    m.disk = [failing](const std::filesystem::path&) { return failing ? 0.0 : 5e8; };
    m.local_now = [] {
      std::tm t{};
      t.tm_wday = 1;
      t.tm_hour = 12;
      return t;
    };
    return m;
  }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  io.restart();  // an earlier run left the loop stopped
  std::optional<T> out;
  auto body = [&]() -> network::Task<void> { out = co_await std::move(task); };
  EXPECT_TRUE(network::run_to_end(io, body, std::chrono::seconds(30)));
  return std::move(*out);
}

}  // namespace

TEST(MeasureDevice, OffersTheBudgetsShareWithOneProcessorEntry) {
  asio::io_context io;
  FakeMeasurements fake;
  const auto measurers = fake.measurers();

  // No budget: every GPU whole, half the memory on the processor entry, the figures in their units.
  auto plain = run(io, measure_device(description(), std::nullopt, ".", {}, measurers));
  ASSERT_EQ(plain.accelerators.size(), 2u);
  EXPECT_EQ(plain.accelerators[0].backend, v1::BACKEND_VULKAN);
  EXPECT_EQ(plain.accelerators[0].memory_bytes, 8 * kGiB);
  const auto& cpu = plain.accelerators[1];
  EXPECT_EQ(cpu.backend, v1::BACKEND_CPU);
  EXPECT_EQ(cpu.name, "Test CPU");
  EXPECT_EQ(cpu.memory_bytes, 8 * kGiB);
  EXPECT_FLOAT_EQ(cpu.measured_fp16_tflops, 3.0f);
  EXPECT_FLOAT_EQ(cpu.measured_bandwidth_gbps, 2.0f);
  EXPECT_FALSE(cpu.accuracy_gate_passed);
  EXPECT_FLOAT_EQ(plain.measured_disk_read_mbps, 500.0f);

  // A budget of 3 cores measures on 3 threads; a paused one offers nothing anywhere.
  v1::Budget budget;
  budget.cpu_cores = 3;
  budget.paused = true;
  auto paused = run(io, measure_device(description(), budget, ".", {}, measurers));
  EXPECT_EQ(fake.threads->load(), 3u);
  ASSERT_EQ(paused.accelerators.size(), 2u);
  for (const auto& a : paused.accelerators) EXPECT_EQ(a.memory_bytes, 0u) << a.name;

  // Failed measurements give zeros; the description is still made.
  auto failed = run(io, measure_device(description(), std::nullopt, ".", {}, fake.measurers(true)));
  ASSERT_EQ(failed.accelerators.size(), 2u);
  EXPECT_EQ(failed.accelerators[1].measured_fp16_tflops, 0.0f);
  EXPECT_EQ(failed.accelerators[1].measured_bandwidth_gbps, 0.0f);
  EXPECT_EQ(failed.measured_disk_read_mbps, 0.0f);
}

namespace {

// The figures and the handles of the two tasks, with no service around them.
struct RemeasureFixture : ::testing::Test {
  asio::io_context io;
  test_support::TempFolder data;
  NodeId self = network::NodeKey::generate().id();
  DeviceTable devices{"devices"};
  service::status::Announce announce{io.get_executor()};
  Remeasure remeasure{RemeasureHandles{.self = self,
                                       .unprofiled = description(),
                                       .measured_ms = now_unix_ms(),
                                       .devices = &devices,
                                       .announce = announce}};
  service::runs::Probing probing;
  service::core::PlanBoard board{io.get_executor()};
  FakeMeasurements fake;
  std::int64_t since = 0;
  std::ostringstream said, errors;  // the lines to the person and the error lines
  int probes = 0;
  RemeasureParts parts() {
    return RemeasureParts{
        .data = data.path,
        .unprofiled = description(),
        .found_gpus = remeasure.found_gpus(),
        .budget = std::make_shared<service::status::Named<std::optional<v1::Budget>>>("budget"),
        .remeasured = remeasure.remeasured(),
        .measured_ms = remeasure.measured_ms(),
        .probe = probing.probe(),
        .board = board,
        .log = service::core::LogAccess(),
        .announce = std::make_shared<service::status::Announce>(announce),
        .output = service::core::Output(said, errors)};
  }
  RemeasureSetup setup() {
    RemeasureSetup s;
    s.measurers = fake.measurers();
    s.requested_since = [this] { return since; };
    s.start_probe = [this](const v1::PlacementPlan&) { ++probes; };
    s.gpu_period = std::chrono::milliseconds(1);
    return s;
  }
  // A plan is published only over an older one, so "no plan" holds only before the first.
  void set_plan(std::optional<std::size_t> stages) {
    if (!stages) {
      ASSERT_FALSE(board.current().has_value());
      return;
    }
    v1::PlacementPlan plan;
    plan.version = ++plan_version;
    plan.stages.resize(*stages);
    ASSERT_TRUE(board.publish(std::move(plan)));
  }
  std::uint64_t plan_version = 0;
};

}  // namespace

TEST_F(RemeasureFixture, MeasuresOnceForEachLaterRequest) {
  const auto s = setup();
  remeasure.measured_ms()->store(5000);
  probing.probe()->set(v1::LayerProbe{});
  since = 5000;  // not later than the last measurement
  EXPECT_FALSE(run(io, remeasure_tick(parts(), s)));
  EXPECT_FALSE(remeasure.remeasured()->copy());
  EXPECT_EQ(*fake.runs, 0);

  since = 5001;  // one millisecond later
  const auto before = now_unix_ms();
  EXPECT_TRUE(run(io, remeasure_tick(parts(), s)));
  auto remeasured = remeasure.remeasured()->copy();
  ASSERT_TRUE(remeasured);
  EXPECT_EQ(remeasured->name, "box");
  EXPECT_EQ(remeasured->accelerators.back().backend, v1::BACKEND_CPU);
  EXPECT_GE(remeasure.measured_ms()->load(), before);
  EXPECT_FALSE(probing.probe()->copy());  // the next probe is measured on the new description
  EXPECT_EQ(errors.str(), "tavrin: measured this device again, as the cluster asked\n");
  EXPECT_EQ(said.str(), "");
  // The telemetry publisher was woken: its wait ends at once.
  run(io, [&]() -> asio::awaitable<bool> {
    co_await announce.wait();
    co_return true;
  }());

  EXPECT_FALSE(run(io, remeasure_tick(parts(), s)));  // measured_ms is later now
  EXPECT_EQ(*fake.runs, 1);

  // A request time ahead of this device's clock is answered once, not on every tick until then.
  since = now_unix_ms() + 3'600'000;
  EXPECT_TRUE(run(io, remeasure_tick(parts(), s)));
  EXPECT_FALSE(run(io, remeasure_tick(parts(), s)));
  EXPECT_EQ(*fake.runs, 2);
}

TEST_F(RemeasureFixture, StartsTheLayerProbeOnlyForAPlanWithStages) {
  const auto s = setup();
  remeasure.measured_ms()->store(0);
  const std::pair<std::optional<std::size_t>, int> cases[] = {{std::nullopt, 0}, {0, 0}, {2, 1}};
  for (const auto& [stages, probes_started] : cases) {
    set_plan(stages);
    probes = 0;
    since = remeasure.measured_ms()->load() + 1;
    EXPECT_TRUE(run(io, remeasure_tick(parts(), s)));
    EXPECT_EQ(probes, probes_started) << (stages ? std::to_string(*stages) : "no plan");
  }
}

TEST_F(RemeasureFixture, AFollowerWithoutAPersonsRecordNeverMeasuresAgain) {
  RemeasureSetup s = setup();
  s.requested_since = nullptr;  // the default: this service runs no log
  EXPECT_EQ(cluster_measure_since(service::core::LogAccess()), 0);
  EXPECT_FALSE(run(io, remeasure_tick(parts(), s)));
  EXPECT_EQ(*fake.runs, 0);
}

TEST_F(RemeasureFixture, GpuRedetectionEndsAtOnceWhenTheGpuBuildRuns) {
  RemeasureSetup s = setup();
  int listings = 0;
  s.gpu_build_chosen = [] { return true; };
  s.find_gpus = [&] {
    ++listings;
    return std::optional<std::vector<v1::Accelerator>>{};
  };
  run(io, [&]() -> asio::awaitable<bool> {
    co_await gpu_redetection_task(parts(), s);
    co_return true;
  }());
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(errors.str(), "");
  EXPECT_FALSE(remeasure.remeasured()->copy());
}

TEST_F(RemeasureFixture, GpuRedetectionKeepsLookingUntilAGpuIsListed) {
  remeasure.found_gpus()->set({});
  RemeasureSetup s = setup();
  int listings = 0;
  s.gpu_build_chosen = [] { return false; };
  // No list, a failed listing, processors only, then a GPU: only the last ends the task.
  s.find_gpus = [&]() -> std::optional<std::vector<v1::Accelerator>> {
    switch (listings++) {
      case 0: return std::nullopt;
      case 1: throw std::runtime_error("the engine did not start");
      case 2: return std::vector<v1::Accelerator>{accelerator(v1::BACKEND_CPU, kGiB)};
      default: return std::vector<v1::Accelerator>{accelerator(v1::BACKEND_CUDA, 24 * kGiB)};
    }
  };
  run(io, [&]() -> asio::awaitable<bool> {
    co_await gpu_redetection_task(parts(), s);
    co_return true;
  }());
  EXPECT_EQ(listings, 4);
  EXPECT_EQ(errors.str(), "tavrin: a GPU was found since the start; the next plan may use it\n");
  EXPECT_EQ(said.str(), "");
  ASSERT_EQ(remeasure.found_gpus()->copy().size(), 1u);
  auto remeasured = remeasure.remeasured()->copy();
  ASSERT_TRUE(remeasured);
  ASSERT_EQ(remeasured->accelerators.size(), 2u);  // the found GPU replaces those of the start
  EXPECT_EQ(remeasured->accelerators[0].backend, v1::BACKEND_CUDA);
  EXPECT_EQ(remeasured->accelerators[0].memory_bytes, 24 * kGiB);
  EXPECT_EQ(remeasured->accelerators[1].backend, v1::BACKEND_CPU);
}

TEST(GpuLoss, AGpuIsGoneWhenNoGpuOfItsNameIsListed) {
  auto named = [](v1::Backend backend, std::string name) {
    auto a = accelerator(backend, kGiB);
    a.name = std::move(name);
    return a;
  };
  const struct {
    std::vector<v1::Accelerator> listed;
    bool gone;
  } cases[] = {
      {{named(v1::BACKEND_VULKAN, "lavapipe")}, false},
      {{named(v1::BACKEND_VULKAN, "other"), named(v1::BACKEND_VULKAN, "lavapipe")}, false},
      {{}, true},                                    // the loader lists nothing at all
      {{named(v1::BACKEND_VULKAN, "other")}, true},  // another GPU stays
      {{named(v1::BACKEND_CPU, "lavapipe")}, true},  // a processor entry is no GPU
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::runs::gpu_gone("lavapipe", c.listed), c.gone) << c.listed.size();
}

TEST_F(RemeasureFixture, AGpuThatWentAwayLeavesTheDeviceAndItsNextAnnouncement) {
  auto other = accelerator(v1::BACKEND_CUDA, 24 * kGiB);
  other.name = "other";
  remeasure.found_gpus()->set({accelerator(v1::BACKEND_VULKAN, 8 * kGiB), other});
  auto announced = description();
  announced.accelerators.push_back(other);
  devices.with([&](auto& table) { table[self] = announced; });

  remeasure.forget_gpu("gpu");
  const auto found = remeasure.found_gpus()->copy();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "other");
  // The description keeps the processor's entry and the other GPU, and the publisher is woken.
  auto next = remeasure.remeasured()->copy();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "box");
  ASSERT_EQ(next->accelerators.size(), 2u);
  EXPECT_EQ(next->accelerators[0].backend, v1::BACKEND_CPU);
  EXPECT_EQ(next->accelerators[1].name, "other");
  run(io, [&]() -> asio::awaitable<bool> {
    co_await announce.wait();
    co_return true;
  }());
}
