// The GPU re-detection and the re-measurement of this device.
#include "tavrin/service/watches/remeasure.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/platform/local_time.hpp"
#include "tavrin/service/runs/gpu_loss.hpp"
#include "tavrin/service/watches/measure.hpp"

namespace tavrin::service::watches {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using device::memory_offered_at;
using device::offered_cores;
using device::offered_gpus;

namespace {

constexpr std::uint32_t kBackendCpu = 1;

// The blocking pool's work for one measurement (plain pointers, so that nothing with a destructor
// is a temporary of an awaited expression: g++ 12 destroys those twice).
struct MeasureJob {
  const Measurers* measurers = nullptr;
  std::uint32_t threads = 1;
  const fs::path* folder = nullptr;
  const std::string* cpu_model = nullptr;
  std::pair<double, double> processor{0, 0};
  double disk = 0;
};

void run_processor(MeasureJob* job) {
  try {
    job->processor = job->measurers->processor(job->threads);
  } catch (const std::exception&) {
    job->processor = {0, 0};  // a failed measurement gives zeros
    return;
  }
  try {
    if (job->measurers->keep)
      job->measurers->keep(*job->folder, *job->cpu_model, job->threads, job->processor);
  } catch (const std::exception&) {
    // Not kept: the next start measures again.
  }
}

void run_disk(MeasureJob* job) {
  try {
    job->disk = job->measurers->disk(*job->folder);
  } catch (const std::exception&) {
    job->disk = 0;
  }
}

struct FindJob {
  const RemeasureSetup* setup = nullptr;
  std::optional<std::vector<v1::Accelerator>> gpus;
};

void run_find(FindJob* job) {
  try {
    if (job->setup->find_gpus) job->gpus = job->setup->find_gpus();
  } catch (const std::exception&) {
    job->gpus.reset();  // a failed listing waits for the next tick
  }
}

// Runs work(job) on the pool and comes back to the caller's executor.
template <class Job>
asio::awaitable<void> on_pool(asio::any_io_executor pool, void (*work)(Job*), Job* job) {
  auto home = co_await asio::this_coro::executor;
  if (!pool) pool = home;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  work(job);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
}

// A clock whose first tick comes at once and whose missed ticks come at once.
class Ticker {
 public:
  Ticker(asio::any_io_executor executor, std::chrono::milliseconds period)
      : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

Measurers default_measurers() {
  Measurers m;
  m.processor = [](std::uint32_t threads) {
    const ProcessorSpeed speed = processor_measurement(threads);
    return std::pair<double, double>{speed.bytes_per_second, speed.flops};
  };
  m.keep = [](const fs::path& data, const std::string& cpu_model, std::uint32_t threads,
              std::pair<double, double> processor) {
    keep_processor_speed(
        KeptProfileAt{data, cpu_model, threads},
        ProcessorSpeed{.bytes_per_second = processor.first, .flops = processor.second});
  };
  m.disk = [](const fs::path& folder) { return disk_read_bytes_per_second(folder); };
  m.local_now = [] { return platform::local_time(std::time(nullptr)); };
  return m;
}

asio::awaitable<v1::DeviceInfo> measure_device(v1::DeviceInfo description,
                                               std::optional<v1::Budget> budget, fs::path data,
                                               asio::any_io_executor blocking,
                                               const Measurers& measurers) {
  // 1-2. The processor, on the threads the device offers.
  MeasureJob job;
  job.measurers = &measurers;
  job.threads = offered_cores(budget, description.cpu_cores);
  job.folder = &data;
  job.cpu_model = &description.cpu_model;
  co_await on_pool(blocking, &run_processor, &job);
  // 3. The disk that holds the data folder.
  co_await on_pool(blocking, &run_disk, &job);
  description.measured_disk_read_mbps = static_cast<float>(job.disk / 1e6);
  // 4. The GPUs offered at the local time (processor entries dropped).
  auto accelerators = offered_gpus(description.accelerators, budget, measurers.local_now(), 0);
  // 5. One processor entry, its memory offered at the local time read again.
  v1::Accelerator cpu;
  cpu.backend = static_cast<decltype(cpu.backend)>(kBackendCpu);
  cpu.name = description.cpu_model;
  cpu.memory_bytes =
      memory_offered_at(budget, description.memory_total_bytes, measurers.local_now());
  cpu.measured_fp16_tflops = static_cast<float>(job.processor.second / 1e12);
  cpu.measured_bandwidth_gbps = static_cast<float>(job.processor.first / 1e9);
  cpu.accuracy_gate_passed = false;
  cpu.shares_memory = false;
  accelerators.push_back(std::move(cpu));
  description.accelerators = std::move(accelerators);
  co_return description;
}

v1::DeviceInfo device_with_found_gpus(const RemeasureParts& parts) {
  v1::DeviceInfo d = parts.unprofiled;
  d.accelerators = parts.found_gpus->copy();
  return d;
}

Remeasure::Remeasure(RemeasureHandles handles)
    : handles_(std::move(handles)),
      measured_ms_(std::make_shared<std::atomic<std::int64_t>>(handles_.measured_ms)) {}

void Remeasure::forget_gpu(const std::string& name) {
  found_gpus_->with([&](std::vector<v1::Accelerator>& found) {
    found = runs::without_gpu(std::move(found), name);
  });
  engine_host::forget_engine_choice();
  // The description the device announced last (or the re-measurement it has yet to announce),
  // without the GPU; the processor's measurement stands.
  auto described = remeasured_->copy();
  if (!described && handles_.devices)
    described = handles_.devices->with([&](const auto& devices) -> std::optional<v1::DeviceInfo> {
      auto it = devices.find(handles_.self);
      if (it == devices.end()) return std::nullopt;
      return it->second;
    });
  if (!described) {
    described = handles_.unprofiled;
    described->accelerators = found_gpus_->copy();
  }
  described->accelerators = runs::without_gpu(std::move(described->accelerators), name);
  remeasured_->set(std::move(*described));
  handles_.announce.raise();
}

std::int64_t cluster_measure_since(const core::LogAccess& log) {
  if (auto agreed = log.agreed()) return agreed->measure_since_ms;
  return 0;
}

asio::awaitable<bool> gpu_redetection_tick(const RemeasureParts& parts,
                                           const RemeasureSetup& setup) {
  // 2. Nothing is left to find once the GPU build runs.
  if (setup.gpu_build_chosen && setup.gpu_build_chosen()) co_return true;
  // 3-4. Choose again and list the GPUs; no list, or only processors, waits for the next tick.
  FindJob find;
  find.setup = &setup;
  co_await on_pool(setup.blocking, &run_find, &find);
  if (!find.gpus) co_return false;
  const bool any_gpu =
      std::any_of(find.gpus->begin(), find.gpus->end(), [](const v1::Accelerator& a) {
        return static_cast<std::uint32_t>(a.backend) != kBackendCpu;
      });
  if (!any_gpu) co_return false;
  // 5.
  parts.output.to_errors("tavrin: a GPU was found since the start; the next plan may use it\n");
  parts.found_gpus->set(std::move(*find.gpus));
  auto budget = parts.budget->copy();
  auto description = co_await measure_device(device_with_found_gpus(parts), std::move(budget),
                                             parts.data, setup.blocking, setup.measurers);
  parts.remeasured->set(std::move(description));
  co_return true;
}

asio::awaitable<bool> remeasure_tick(const RemeasureParts& parts, const RemeasureSetup& setup) {
  // 2-3. The cluster's request time against this device's last measurement.
  const std::int64_t since =
      setup.requested_since ? setup.requested_since() : cluster_measure_since(parts.log);
  if (since <= parts.measured_ms->load()) co_return false;
  // 4.
  auto budget = parts.budget->copy();
  auto description = co_await measure_device(device_with_found_gpus(parts), std::move(budget),
                                             parts.data, setup.blocking, setup.measurers);
  parts.output.to_errors("tavrin: measured this device again, as the cluster asked\n");
  parts.remeasured->set(std::move(description));
  // A request time ahead of this clock (another member's clock runs fast) counts as answered
  // too; otherwise every tick would measure again until this clock caught up.
  parts.measured_ms->store(std::max(now_unix_ms(), since));
  parts.probe->set(std::nullopt);
  if (auto plan = parts.board.current(); plan && !plan->stages.empty() && setup.start_probe)
    setup.start_probe(*plan);
  parts.announce->raise();
  co_return true;
}

asio::awaitable<void> gpu_redetection_task(RemeasureParts parts, RemeasureSetup setup) {
  Ticker clock(co_await asio::this_coro::executor, setup.gpu_period);
  for (;;) {
    co_await clock.tick();
    if (co_await gpu_redetection_tick(parts, setup)) co_return;
  }
}

asio::awaitable<void> remeasure_task(RemeasureParts parts, RemeasureSetup setup) {
  Ticker clock(co_await asio::this_coro::executor, setup.remeasure_period);
  for (;;) {
    co_await clock.tick();
    co_await remeasure_tick(parts, setup);
  }
}

}  // namespace tavrin::service::watches
