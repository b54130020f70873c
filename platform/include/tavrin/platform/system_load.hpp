#pragma once
// How busy the computer's processors are: their time counters, with a reader of the system's text
// so that the parsing can be checked on fixed texts.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The processor time of all processors together since boot, in the system's clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // everything but idle and waiting for I/O
  std::uint64_t total = 0;  // busy + idle + waiting for I/O
};

// The aggregate "cpu " line of /proc/stat; none when the text holds no such line.
[[nodiscard]] std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
[[nodiscard]] std::optional<CpuTimes> read_cpu_times();
// The "cpuN" lines, one per logical processor in the system's order; a line that does not read is
// left out.
[[nodiscard]] std::vector<CpuTimes> parse_per_cpu_times(std::string_view proc_stat);
[[nodiscard]] std::vector<CpuTimes> read_per_cpu_times();

// The busy share of the processors between two readings, in percent of the whole computer
// (0 to 100); 0 when no time passed or the counters went back.
[[nodiscard]] double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace tavrin::platform
