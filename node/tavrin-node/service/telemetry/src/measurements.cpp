// The device measurements behind the telemetry: owner's load, thermal and power states, stage
// loads, free disk and GPU memory in use.
#include "tavrin/service/telemetry/measurements.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tavrin/models/models_folder.hpp"
#include "tavrin/platform/disks.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/ring/frames.hpp"

namespace tavrin::service::telemetry {

// Matches by prefix and with case, so "tavrin-node.exe" counts as well as "tavrin-node". An empty
// name matches none of the three.
bool system_program(std::string_view name) {
  for (std::string_view program : {"tavrin-node", "tavrin-engine", "tavrin-solver"})
    if (name.starts_with(program)) return true;
  return false;
}

// Turns the usage of all the given processors into a fraction and takes off what this service's
// processes used. A process's percent is of one core, so it is divided by the processor count: 50
// % usage on 4 processors with 100 % of one core being ours gives 0.5 - 1/4 = 0.25. If `self` is
// not in the table, our part cannot be taken off and the answer is 0.
float measure_owner_load(double usage_percent, const std::vector<ProcessCpu>& processes,
                         std::uint32_t self, std::uint64_t processors) {
  if (std::ranges::none_of(processes, [&](const ProcessCpu& p) { return p.pid == self; })) return 0;
  std::set<std::uint32_t> ours{self};
  // Processes are also recognised by program name, so that a node, engine or solver that this
  // process did not start is not counted as the owner's work.
  for (const auto& p : processes)
    if (system_program(p.name)) ours.insert(p.pid);
  double own = 0;
  // `ours` no longer grows here, so beyond the named programs and `self` only their direct
  // children are added, not deeper descendants. An entry that meets both conditions is still added
  // once. `share` keeps just the part of the work done on the processors that `usage_percent`
  // covers.
  for (const auto& p : processes)
    if (ours.contains(p.pid) || ours.contains(p.parent)) own += p.percent * p.share;
  const double n = static_cast<double>(std::max<std::uint64_t>(processors, 1));
  const double load = usage_percent / 100.0 - (own / 100.0) / n;
  // The difference falls below zero when the process figures exceed the processor figure. The
  // negated test also turns NaN into 0, which `load <= 0` would let through.
  if (!(load > 0)) return 0;
  return static_cast<float>(std::min(load, 1.0));
}

// Judges the hottest usable sensor by its distance from its own critical limit. With the default
// limit of 100, 95 and above is critical, 85 serious, 70 fair and anything lower nominal. Without
// a usable sensor the state is unspecified, which differs from nominal.
v1::ThermalState thermal_state(const std::vector<platform::TemperatureSensor>& sensors) {
  const platform::TemperatureSensor* hottest = nullptr;
  for (const auto& s : sensors) {
    if (!std::isfinite(s.celsius) || s.celsius <= 0) continue;
    if (hottest == nullptr || s.celsius >= hottest->celsius) hottest = &s;  // the later of equals
  }
  if (hottest == nullptr) return v1::THERMAL_STATE_UNSPECIFIED;
  // A reported limit replaces this default only when it is finite and above 40; a lower one would
  // put ordinary temperatures in the critical band.
  float critical = 100;
  if (hottest->critical_celsius && std::isfinite(*hottest->critical_celsius) &&
      *hottest->critical_celsius > 40)
    critical = *hottest->critical_celsius;
  const float t = hottest->celsius;
  if (t >= critical - 5) return v1::THERMAL_STATE_CRITICAL;
  if (t >= critical - 15) return v1::THERMAL_STATE_SERIOUS;
  if (t >= critical - 30) return v1::THERMAL_STATE_FAIR;
  return v1::THERMAL_STATE_NOMINAL;
}

std::optional<v1::PowerState> power_state() {
  auto status = platform::read_power_status();
  if (!status) return std::nullopt;
  v1::PowerState p;
  p.on_battery = status->on_battery;
  p.charging = status->charging;
  p.battery_fraction = status->battery_fraction;
  return p;
}

// The four counters are loaded one after the other, so work that finishes in between can show in
// one and not yet in another.
WorkCounters ring_work_counters() {
  const auto& c = ring::step_counters();
  return {c.computed_tokens.load(), c.compute_us.load(), c.single_calls.load(), c.single_us.load()};
}

// Measures the work since the previous call and makes this call the new baseline, so two callers
// sharing a record would split the work between them. The first call has nothing to compare with:
// it stores the baseline and reports a busy share of 0.
StageLoadRecord::Reading StageLoadRecord::update(const WorkCounters& counters,
                                                 std::chrono::steady_clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (!last_) {
    last_ = counters;
    last_at_ = now;
    return {average_, 0};
  }
  // The counters only grow; one that went back (a reset) counts as no work.
  auto delta = [](std::uint64_t now_v, std::uint64_t then) {
    return now_v >= then ? now_v - then : 0;
  };
  const std::uint64_t runs = delta(counters.single_runs, last_->single_runs);
  const std::uint64_t run_us = delta(counters.single_us, last_->single_us);
  const std::uint64_t tokens = delta(counters.tokens, last_->tokens);
  const std::uint64_t compute_us = delta(counters.compute_us, last_->compute_us);
  if (runs != 0) {
    // Microseconds per run, over 1000 to get milliseconds: 10 runs in 50,000 us give 5 ms.
    const float sample = static_cast<float>(run_us) / static_cast<float>(runs) / 1000.0f;
    // An average of 0 means none yet, so the first sample is taken whole. Later ones move it by a
    // fifth: from 10 ms, a 5 ms sample gives 0.2 * 5 + 0.8 * 10 = 9 ms.
    average_ = average_ == 0 ? sample : 0.2f * sample + 0.8f * average_;
  } else if (tokens != 0 && average_ == 0) {
    // Time per computed token stands in only until there is an average; with neither runs nor
    // tokens the last average is kept.
    average_ = static_cast<float>(compute_us) / static_cast<float>(tokens) / 1000.0f;
  }
  // At least 1 us, so that two calls at the same instant do not divide by zero. Compute time of
  // 250,000 us over one second gives a busy share of 0.25.
  const auto elapsed = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - last_at_).count(), 1);
  const float busy = static_cast<float>(
      std::min(static_cast<double>(compute_us) / static_cast<double>(elapsed), 1.0));
  last_ = counters;
  last_at_ = now;
  return {average_, busy};
}

StageLoadRecord& process_stage_loads() {
  static StageLoadRecord record;
  return record;
}

// The reading is for the whole device, so each stage gets the same figures. The loaded GPU layers
// go to the first stage alone, and only when its plan puts layers on the GPU and the count is
// known.
std::vector<v1::StageLoad> apply_stage_loads(std::vector<v1::StageLoad> stages,
                                             StageLoadRecord::Reading reading,
                                             std::optional<std::uint32_t> gpu_layers_loaded) {
  for (auto& s : stages) {
    s.ms_per_token = reading.ms_per_token;
    s.busy_fraction = reading.busy;
  }
  if (!stages.empty() && stages.front().gpu_layers_planned != 0 && gpu_layers_loaded)
    stages.front().gpu_layers_loaded = *gpu_layers_loaded;
  return stages;
}

// Gives 0 when no mounted disk matches the folder, the same answer as for a full disk.
std::uint64_t free_disk_bytes(const std::filesystem::path& folder) {
  auto disk = models::disk_of_path(platform::mounted_disks(), folder);
  return disk ? disk->free_bytes : 0;
}

// Adds up the counter instances of each process, whose id stands between "pid_" and the next
// underscore: "pid_12_a" with 100 and "pid_12_b" with 50 give 150 for process 12. The result runs
// from the largest holder down, with equal amounts in order of process id because the map is
// sorted and the sort is stable.
std::vector<std::pair<std::uint32_t, std::uint64_t>> per_process_gpu_memory(
    const std::vector<CounterInstance>& instances) {
  std::map<std::uint32_t, std::uint64_t> totals;
  for (const auto& i : instances) {
    std::string_view name = i.name;
    if (!name.starts_with("pid_")) continue;
    name.remove_prefix(4);
    std::string_view digits = name.substr(0, name.find('_'));
    // std::from_chars takes no leading plus sign, so it is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The id must be digits to its end and fit 32 bits; otherwise the instance is skipped.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) continue;
    auto& total = totals[pid];
    total = total > UINT64_MAX - i.value ? UINT64_MAX : total + i.value;
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out(totals.begin(), totals.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> process_gpu_memory() {
  return per_process_gpu_memory(
      platform::gpu_counter_query("\\GPU Process Memory(*)\\Dedicated Usage"));
}

// Splits the per-process memory into ours and the other holders. It expects `per_process` sorted
// from the largest down, as per_process_gpu_memory() returns it, because the list of others stops
// growing at kGpuHolders and would otherwise miss larger ones.
std::optional<v1::GpuUse> gpu_use_of(
    std::uint64_t total, std::optional<std::uint64_t> adapter_in_use,
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& per_process,
    const std::vector<ProcessName>& processes, std::uint32_t self) {
  if (total == 0 || !adapter_in_use) return std::nullopt;
  std::map<std::uint32_t, const ProcessName*> by_pid;
  for (const auto& p : processes) by_pid[p.pid] = &p;
  v1::GpuUse use;
  use.total_bytes = total;
  use.in_use_bytes = *adapter_in_use;
  for (const auto& [pid, bytes] : per_process) {
    auto it = by_pid.find(pid);
    const ProcessName* p = it == by_pid.end() ? nullptr : it->second;
    // Ours are this process and its direct children; program names play no part here, unlike in
    // the owner's load.
    if (pid == self || (p != nullptr && p->parent == self)) {
      use.ours_bytes = use.ours_bytes > UINT64_MAX - bytes ? UINT64_MAX : use.ours_bytes + bytes;
    } else if (bytes >= kGpuHolderFloor && use.others.size() < kGpuHolders) {
      v1::GpuHolder holder;
      if (p != nullptr) {
        holder.name = p->name;
        if (holder.name.ends_with(".exe")) holder.name.resize(holder.name.size() - 4);
      } else {
        // A process can hold GPU memory and be absent from the process table, so it is shown by
        // its id.
        holder.name = fmt::format("pid {}", pid);
      }
      holder.bytes = bytes;
      use.others.push_back(std::move(holder));
    }
  }
  return use;
}

std::optional<v1::GpuUse> measure_gpu_memory(std::uint64_t total,
                                             const std::vector<ProcessName>& processes) {
  // Both checks come before the per-process query, which would be of no use without a total and an
  // adapter figure.
  if (total == 0) return std::nullopt;
  auto adapter = platform::adapter_gpu_memory_in_use();
  if (!adapter) return std::nullopt;
  return gpu_use_of(total, adapter, process_gpu_memory(), processes, platform::this_process_id());
}

}  // namespace tavrin::service::telemetry
