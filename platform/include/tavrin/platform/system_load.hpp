#pragma once
// How busy the computer's processors are: their time counters, with a reader of the system's text
// so that the parsing can be checked on fixed texts.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The processor time of all processors together since boot, in the system's clock ticks.
// In a virtual machine the host runs other guests on a processor now and then ("steal"): no
// program of this computer ran then, so that time is not busy, though the processor was not free.
struct CpuTimes {
  std::uint64_t busy =
      0;  // what the computer's programs and kernel ran: all but idle, I/O wait and stolen
  std::uint64_t total = 0;   // busy + idle + waiting for I/O + stolen
  std::uint64_t stolen = 0;  // the host's other guests
};

// The aggregate "cpu " line of /proc/stat; none when the text holds no such line.
[[nodiscard]] std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
[[nodiscard]] std::optional<CpuTimes> read_cpu_times();
// The "cpuN" lines, one per logical processor in the system's order; a line that does not read is
// left out.
[[nodiscard]] std::vector<CpuTimes> parse_per_cpu_times(std::string_view proc_stat);
[[nodiscard]] std::vector<CpuTimes> read_per_cpu_times();

// The processors numbered in `processors` (as usable_processors lists them) together: the sum of
// their "cpuN" lines; none when `processors` is empty or names one whose line is missing or does
// not read.
[[nodiscard]] std::optional<CpuTimes> parse_cpu_times_of(std::string_view proc_stat,
                                                         const std::vector<unsigned>& processors);

// The processors this thread may run on (its affinity, which a cpuset narrows too) and their time
// together: a process held to some of the computer's processors shares only those with the rest
// of it. All of the computer's, and the aggregate line, when the system does not tell which or
// does not list each of them.
struct UsableCpuTimes {
  CpuTimes times;
  std::vector<unsigned> processors;  // empty: the whole computer's
  std::uint64_t count = 0;           // how many processors the times are of
};
[[nodiscard]] std::optional<UsableCpuTimes> read_usable_cpu_times();

// The busy share of the processors between two readings, in percent of the whole computer
// (0 to 100); 0 when no time passed or the counters went back.
[[nodiscard]] double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

// A process's own processor time (user and system) since it started, in the same clock ticks,
// from the text of its /proc/<pid>/stat; none when the text does not read.
[[nodiscard]] std::optional<std::uint64_t> parse_process_cpu_ticks(std::string_view proc_pid_stat);
[[nodiscard]] std::optional<std::uint64_t> read_own_cpu_ticks();

// How many of the computer's `processors` the rest of it (every process but this one, and the
// host's other guests) left free between two readings: the processors less the time everything
// else kept busy or took, per time passed.
// Between 0 and `processors`; all of them when no time passed or a counter went back.
[[nodiscard]] double processors_left_free(const CpuTimes& before, const CpuTimes& after,
                                          std::uint64_t own_before, std::uint64_t own_after,
                                          unsigned processors);

}  // namespace tavrin::platform
