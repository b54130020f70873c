#pragma once
// The measurements that the telemetry publisher makes of this computer and of the service's own
// work: the owner's load, the thermal and power states, the stage loads, the free disk under the
// models folder and the GPU memory in use. Each always gives a value; the decisions are pure
// functions over what was read, so that they can be checked without the system.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/platform/gpu_counters.hpp"
#include "tavrin/platform/sensors.hpp"

namespace tavrin::service::telemetry {

// One process as the owner's load reads it: its CPU usage in percent of one core, and its name as
// the system lists it (which may be cut short).
struct ProcessCpu {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  double percent = 0;
  std::string name{};
  // The share of its processors that this service may run on too, where its usage is counted
  // (its work is taken as spread evenly over those it may use); 1 when it shares them all.
  double share = 1;
};

// Whether a process of that name is one of the system's own programs (a node, an engine, the
// plan's solver), of this service or of another on the same computer.
bool system_program(std::string_view name);

// The computer's load without the system's own work: the usage of the `processors` this service
// may run on (percent of them all; the whole computer's when it may run on every one) less this
// process, the system's own programs (system_program: the members of one cluster on one computer,
// and their engines, are no owner) and the children of each, each by its share of those
// processors, spread over them,
// clamped to 0..1; 0 while the table does not list this process (not read). A table of a few
// processes is whole: in a PID namespace it lists the namespace's alone, while the usage is the
// processors'.
float measure_owner_load(double usage_percent, const std::vector<ProcessCpu>& processes,
                         std::uint32_t self, std::uint64_t processors);

// The hottest sensor against its critical point (its own when finite and above 40 °C, else
// 100 °C): Critical within 5 °C of it, Serious within 15, Fair within 30, else Nominal; no sensor
// with a positive finite temperature gives Unspecified.
v1::ThermalState thermal_state(const std::vector<platform::TemperatureSensor>& sensors);

// The power state as the cluster publishes it; none when the system tells nothing.
std::optional<v1::PowerState> power_state();

// The ring's process-wide work counters.
struct WorkCounters {
  std::uint64_t tokens = 0;       // tokens computed
  std::uint64_t compute_us = 0;   // microseconds spent computing
  std::uint64_t single_runs = 0;  // runs of a single token
  std::uint64_t single_us = 0;    // microseconds spent in those runs
};
WorkCounters ring_work_counters();

// The running average of milliseconds per token and the busy share since the previous reading.
// One per process ("recent"): every caller moves the same average.
class StageLoadRecord {
 public:
  struct Reading {
    float ms_per_token = 0;
    float busy = 0;
  };
  Reading update(const WorkCounters& counters, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<WorkCounters> last_;
  std::chrono::steady_clock::time_point last_at_{};
  float average_ = 0;
};
StageLoadRecord& process_stage_loads();

// The stages this device runs with the reading applied; the first one, when it plans GPU layers
// and the engine's count of layers loaded on the GPU is known, gets that count.
std::vector<v1::StageLoad> apply_stage_loads(std::vector<v1::StageLoad> stages,
                                             StageLoadRecord::Reading reading,
                                             std::optional<std::uint32_t> gpu_layers_loaded);

// Free bytes of the disk that holds `folder`; 0 when no mounted disk holds it.
std::uint64_t free_disk_bytes(const std::filesystem::path& folder);

// GPU memory in use, per process and on the busiest adapter.
using platform::CounterInstance;
// A process as the GPU holder list names it.
struct ProcessName {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string name;
};
inline constexpr std::uint64_t kGpuHolderFloor = 67108864;  // 64 MiB
inline constexpr std::size_t kGpuHolders = 5;

// Per-process dedicated GPU memory from the instances "pid_<id>_...": summed per process, largest
// first; other names and unreadable ids are skipped.
std::vector<std::pair<std::uint32_t, std::uint64_t>> per_process_gpu_memory(
    const std::vector<CounterInstance>& instances);
// The per-process usage as the system gives it now; empty where the counter cannot be read.
std::vector<std::pair<std::uint32_t, std::uint64_t>> process_gpu_memory();
// The use built from its readings: none without a GPU (total 0) or without the adapter's figure.
std::optional<v1::GpuUse> gpu_use_of(
    std::uint64_t total, std::optional<std::uint64_t> adapter_in_use,
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& per_process,
    const std::vector<ProcessName>& processes, std::uint32_t self);
// The GPU memory in use on this computer now.
std::optional<v1::GpuUse> measure_gpu_memory(std::uint64_t total,
                                             const std::vector<ProcessName>& processes);

}  // namespace tavrin::service::telemetry
