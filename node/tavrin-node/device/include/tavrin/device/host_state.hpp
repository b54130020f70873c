#pragma once
// The process-wide snapshot of this computer (processors, memory, processes, network counters), a
// ring of the latest samples and the latest GPU list, behind one lock; and the host sampler, an
// operating-system thread that refreshes it every 5 seconds.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/platform/net_tables.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/platform/system_load.hpp"

namespace tavrin::device {

inline constexpr std::size_t kMostSamples = 60;
inline constexpr std::uint64_t kSampleSeconds = 5;

// One line of nvidia-smi's answer.
struct GpuSample {
  std::string name;
  float load = 0;  // percent
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  float temperature = 0;  // degrees Celsius
  friend bool operator==(const GpuSample&, const GpuSample&) = default;
};

// One tick of the sampler; the GPU figures are absent when the tick found no GPU.
struct HostSample {
  std::uint64_t at_ms = 0;
  float cpu = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t net_in = 0;  // bytes per second, all interfaces but "lo"
  std::uint64_t net_out = 0;
  std::optional<float> gpu;
  std::optional<std::uint64_t> gpu_memory_used;
  std::optional<std::uint64_t> gpu_memory_total;
  std::optional<float> gpu_hottest;
};

struct ProcessFacts {
  std::uint32_t pid = 0;
  std::string name;
  std::vector<std::string> command_line;
  std::optional<std::uint32_t> owner;
  std::optional<std::uint32_t> parent;
  std::uint64_t start_seconds = 0;
  std::uint64_t memory = 0;  // resident bytes
  float cpu = 0;             // percent of one processor since the previous refresh
  std::chrono::nanoseconds cpu_time{0};
};

struct InterfaceBytes {
  std::uint64_t received = 0, sent = 0;
  std::uint64_t received_before = 0, sent_before = 0;
};

struct HostState {
  std::vector<float> processors;  // each logical processor's use, percent
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  float cpu = 0;  // the whole computer's use, percent
  std::map<std::uint32_t, ProcessFacts> processes;
  std::map<std::string, InterfaceBytes> network;
  std::deque<HostSample> samples;  // oldest first
  std::vector<GpuSample> gpus;

  // The counters of the previous refresh, for the rates.
  std::optional<platform::CpuTimes> cpu_before;
  std::vector<platform::CpuTimes> processors_before;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

// The one `HostState` of the process, empty until the sampler's first tick. A holder that threw
// leaves the state usable: nothing here is half-changed by an exception that matters.
class HostStateCell {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    return f(state_);
  }

 private:
  friend HostStateCell& host_state();
  HostStateCell();
  std::mutex mutex_;
  HostState state_;
};
HostStateCell& host_state();

// The GPUs of nvidia-smi's csv answer (name, utilization, memory used and total in MiB,
// temperature); a line that does not read is left out.
std::vector<GpuSample> parse_gpu_lines(std::string_view text);
// Runs nvidia-smi; no GPU when it cannot be started.
std::vector<GpuSample> query_gpus();

// Takes a process table into the state: processor shares from the time each process spent since
// the previous refresh over `elapsed`; processes that ended are dropped. `command_line` reads a new
// process's command line.
void take_process_table(HostState& state, std::vector<platform::ProcessEntry> table,
                        std::chrono::nanoseconds elapsed,
                        std::vector<std::string> (*command_line)(std::uint32_t));
// Takes interface counters into the state, keeping each interface's previous values.
void take_interface_counters(HostState& state,
                             const std::vector<platform::InterfaceCounters>& counters);

// Refreshes processors, memory, processes and network from the system.
void refresh_snapshot(HostState& state);

// The sample of a tick made from the refreshed state and the tick's GPUs: network rates over
// `period_seconds`, GPU aggregates; appended to the ring (the oldest dropped past 60), and the GPU
// list replaced.
void record_sample(HostState& state, std::vector<GpuSample> gpus, std::uint64_t now_ms,
                   std::uint64_t period_seconds);

// One tick: nvidia-smi without the lock, then the refresh and the sample under it.
void sampler_tick();
// Starts the sampler thread once per process; later calls do nothing.
void start_host_sampler();

// A 32-bit float as JSON: its shortest decimal form, null when not finite.
nlohmann::json float_json(float v);
nlohmann::json sample_json(const HostSample& s);
nlohmann::json gpu_json(const GpuSample& g);

}  // namespace tavrin::device
