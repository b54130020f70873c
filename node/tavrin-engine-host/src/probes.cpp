// Listing and timing the device's GPUs through a short-lived engine.
#include "tavrin/engine_host/probes.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tavrin/engine_host/operations.hpp"
#include "tavrin/platform/process_table.hpp"

namespace tavrin::engine_host {
namespace {

constexpr std::uint64_t kProbeRegion = 65536;
constexpr auto kGpuBudget = std::chrono::milliseconds(800);

// A listing in progress, shared with a caller that may give up on it: the engine's process id,
// so that it can be ended, and the devices as far as they are known. The process id is cleared
// before the engine is stopped, under the lock, so a late kill never meets another process that
// took the number.
struct Running {
  std::mutex lock;
  std::optional<std::uint32_t> pid;
  std::optional<std::vector<GpuProbe>> listed;  // once the engine has listed its devices
  bool abandoned = false;
};

EngineResult<std::vector<GpuProbe>> list_and_time(const std::filesystem::path& engine,
                                                  GpuTiming timing, Running& running) {
  auto h = start_engine(engine.string(), kProbeRegion);
  if (!h) return std::unexpected(h.error());
  {
    std::lock_guard g(running.lock);
    if (running.abandoned) return engine_fail(EngineError::process("the GPU listing was given up"));
    running.pid = static_cast<std::uint32_t>(h->process().pid());
  }
  auto finish = [&] {
    std::lock_guard g(running.lock);
    running.pid.reset();
  };
  auto devices = list_devices(*h);
  if (!devices) {
    finish();
    return std::unexpected(devices.error());
  }
  std::vector<GpuProbe> out;
  for (const auto& d : *devices)
    out.push_back({d.name, d.memory_total, d.memory_free, d.backend, d.integrated});
  {
    std::lock_guard g(running.lock);
    running.listed = out;
  }
  for (std::size_t i = 0; timing == GpuTiming::Timed && i < out.size(); ++i) {
    if (out[i].backend == 1) continue;
    const auto index = static_cast<std::int32_t>(std::min<std::size_t>(i, 0x7fffffff));
    if (auto timed = probe_gpu(*h, index, kGpuBudget)) {
      out[i].probed = true;
      out[i].bandwidth = timed->first;
      out[i].flops = timed->second;
      std::lock_guard g(running.lock);
      (*running.listed)[i] = out[i];
    }
  }
  finish();
  (void)shutdown(std::move(*h));
  return out;
}

}  // namespace

EngineResult<std::vector<GpuProbe>> probe_gpus(const std::filesystem::path& engine,
                                               std::chrono::milliseconds wait, GpuTiming timing) {
  auto running = std::make_shared<Running>();
  auto promise = std::make_shared<std::promise<EngineResult<std::vector<GpuProbe>>>>();
  auto answer = promise->get_future();
  std::thread([engine, timing, running, promise] {
    promise->set_value(list_and_time(engine, timing, *running));
  }).detach();
  if (answer.wait_for(wait) == std::future_status::ready) return answer.get();
  std::lock_guard g(running->lock);
  running->abandoned = true;
  if (running->pid) platform::kill_process_tree(*running->pid);
  // The devices listed in time stand; those whose timing ran past the limit go untimed.
  if (running->listed) return *running->listed;
  return engine_fail(EngineError::process(
      fmt::format("the engine did not list its GPUs within {} seconds (its driver may hang); it "
                  "was stopped",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
      ErrorKind::TimedOut));
}

}  // namespace tavrin::engine_host
