#pragma once
// Keeping this device's model run fitted to the device while its owner uses it: the GPU-memory
// watch lowers the layers that the engine keeps on the GPU when other programs take the GPU's
// memory and raises them again once it is free; the engine-core adjustment lowers the engine's
// threads when the owner offers fewer cores. Their decisions go to the output's error stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/task_group.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/runs/plan_follower.hpp"
#include "tavrin/service/runs/run_state.hpp"

namespace tavrin::service::watches {

// The GPU's dedicated memory: its total, what all programs use, and what this device's engine uses.
struct GpuMemory {
  std::uint64_t total = 0;
  std::uint64_t in_use = 0;
  std::uint64_t engine = 0;
};

// Free memory below this, with more layers on the GPU than fit, counts as memory taken: 256 MiB.
inline constexpr std::uint64_t kGpuMemoryLow = 268'435'456;
// Rounds in a row before the watch acts.
inline constexpr std::uint32_t kTakenRounds = 2;
inline constexpr std::uint32_t kFreeRounds = 6;

// The streaks that the watch keeps between rounds.
struct GpuWatchStreaks {
  std::uint32_t taken = 0;
  std::uint32_t free = 0;
};

// What one round sees.
struct GpuRound {
  std::uint32_t planned = 0;  // the part's GPU layers as the plan gives them
  std::uint32_t loaded = 0;   // the layers the running engine placed on the GPU
  GpuMemory memory;
  std::uint64_t bytes_per_layer = 1;
};

// What a round decides: nothing yet, or a new cap and a re-application of the plan.
struct GpuDecision {
  enum class Act { wait, lower, raise } act = Act::wait;
  std::uint32_t target = 0;        // the layers that fit now, at most the planned ones
  std::uint32_t cap = UINT32_MAX;  // the GPU layer cap to set when acting (UINT32_MAX: none)
};

// One round of the watch over its streaks: nine tenths of the memory that other programs leave
// count as usable; two rounds in a row with less than 256 MiB free and more layers loaded than fit
// lower the cap; six rounds in a row in which a step of layers fits again raise it. The streaks are
// reset whenever the round acts or sees neither condition building up.
GpuDecision gpu_watch_round(GpuWatchStreaks& streaks, const GpuRound& round);

// The line that tells what the round decided (empty for a round that waits).
std::string gpu_decision_line(const GpuDecision& decision, std::uint32_t loaded);

// The memory that one layer needs on the GPU: `need` when known, else the model file's size over
// the largest layer end among the plan's stages; at least 1.
std::uint64_t gpu_bytes_per_layer(std::uint64_t need, std::uint64_t file_bytes,
                                  std::uint32_t largest_end);

// The GPU's memory now: from the system's GPU counters, for the largest of the GPUs found on this
// device; none where they cannot be read (no GPU, or a system that keeps no such counters).
std::optional<GpuMemory> measure_gpu_memory(const std::vector<v1::Accelerator>& gpus);

// The GPU-memory watch's figure: the GPU layer cap, the most layers a part puts on the GPU now
// (UINT32_MAX: no cap). Built once at the start; only the watch writes it, plan application reads
// it.
class GpuWatch {
 public:
  GpuWatch() = default;
  GpuWatch(const GpuWatch&) = delete;
  GpuWatch& operator=(const GpuWatch&) = delete;

  std::shared_ptr<std::atomic<std::uint32_t>> cap() const { return cap_; }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> cap_ =
      std::make_shared<std::atomic<std::uint32_t>>(UINT32_MAX);
};

// What the GPU-memory watch reads and changes of the running service.
struct GpuWatchParts {
  // The plan follower's parts: the plan board, the run state and the device's budget and GPUs
  // that a round reads, and the application of the plan again once the cap changed.
  std::shared_ptr<const runs::Follower> follower;
  // The GPU layer cap that plan application reads; only this watch writes it.
  std::shared_ptr<std::atomic<std::uint32_t>> gpu_cap;
  core::Output output;
};

struct GpuWatchSetup {
  std::chrono::milliseconds period{std::chrono::seconds(10)};
  // Measures the GPU's memory (empty: `measure_gpu_memory` of the device's GPUs).
  std::function<std::optional<GpuMemory>()> measure;
  // The pool for the re-application's store work and engine start (none: the ring's own).
  boost::asio::any_io_executor blocking;
};

// The GPU-memory watch of the service's life: a round every period, the first one period after
// the start. A round is skipped when the budget holds the GPU, no plan is followed, no engine
// runs a part with GPU layers, or the memory cannot be measured.
boost::asio::awaitable<void> watch_gpu_memory(GpuWatchParts parts, GpuWatchSetup setup);

// What the engine-core adjustment reads and changes: the budget, the run state (under its lock)
// and where its line goes.
struct EngineCoreParts {
  core::DeviceFacts device;
  std::shared_ptr<runs::RunState> run;
  core::Output output;
};

// Lowers the running engine's threads to the count that the budget gives now; never raises them.
// What it did is said on the error stream.
boost::asio::awaitable<void> adjust_engine_cores(EngineCoreParts parts,
                                                 boost::asio::any_io_executor blocking = {});

// Starts the adjustment as a task of `errands`, not waiting for it.
void start_engine_core_adjustment(EngineCoreParts parts, TaskGroup& errands);

}  // namespace tavrin::service::watches
