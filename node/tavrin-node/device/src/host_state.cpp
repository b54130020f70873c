// The computer's snapshot and the host sampler.
#include "tavrin/device/host_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::device {
namespace {

// The result is a view into `s`, so it lives no longer than the caller's text. Text of nothing but
// blanks returns early: otherwise `b` would be npos and substr would throw.
std::string_view trim_blank(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The whole text has to be the number. "12abc" stops from_chars early, so `end` falls short of the
// text's end and the read fails; a value too large for T fails through `ec`.
template <class T>
bool read_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool read_float(std::string_view text, float& out) {
  if (text.empty()) return false;
  // from_chars for floats takes no leading "+"; nvidia-smi writes none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

constexpr std::uint64_t kMiB = 1'048'576;

}  // namespace

// Empty until the sampler's first tick: the cell may first be reached from the service's loop.
HostStateCell::HostStateCell() = default;

// The local static is initialised once, even when the service's loop and the sampler's thread come
// here together.
HostStateCell& host_state() {
  // Never destroyed: the sampler thread may still hold it while the process ends.
  static HostStateCell* cell = new HostStateCell();
  return *cell;
}

// Lines are read one by one, and a bad one is dropped without losing the others. "Card, 35, 1024,
// 8192, 61" gives load 35, 1,073,741,824 bytes used of 8,589,934,592, and temperature 61.
std::vector<GpuSample> parse_gpu_lines(std::string_view text) {
  std::vector<GpuSample> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without "\n" empties `text` and so ends the loop; npos + 1 would wrap to 0 and
    // give the same line again for ever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
      const auto comma = line.find(',', at);
      pieces.push_back(trim_blank(
          line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // A blank line makes one piece and a name with a comma in it makes six; neither can be matched
    // to the columns.
    if (pieces.size() != 5) continue;
    GpuSample g;
    g.name = std::string(pieces[0]);
    std::uint64_t used = 0, total = 0;
    if (!read_float(pieces[1], g.load) || !read_number(pieces[2], used) ||
        !read_number(pieces[3], total) || !read_float(pieces[4], g.temperature))
      continue;
    // Checked by division before the multiplication, which would wrap: 17,592,186,044,415 MiB is
    // the largest count whose bytes fit in 64 bits.
    if (used > UINT64_MAX / kMiB || total > UINT64_MAX / kMiB) continue;
    g.memory_used = used * kMiB;
    g.memory_total = total * kMiB;
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<GpuSample> query_gpus() {
  auto text = platform::run_for_output(
      {"nvidia-smi", "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
       "--format=csv,noheader,nounits"});
  if (!text) return {};
  // Made valid UTF-8 before the split, because the name ends up in gpu_json and nlohmann's dump
  // throws on invalid UTF-8.
  return parse_gpu_lines(lossy_utf8(*text));
}

// Builds the new table beside the old one, since a process's load needs both its earlier and its
// present cpu_time. Ids missing from `table` vanish at the final swap. `command_line` may be null;
// new processes then keep an empty one.
void take_process_table(HostState& state, std::vector<platform::ProcessEntry> table,
                        std::chrono::nanoseconds elapsed,
                        std::vector<std::string> (*command_line)(std::uint32_t)) {
  std::map<std::uint32_t, ProcessFacts> next;
  for (auto& e : table) {
    ProcessFacts p;
    p.pid = e.pid;
    p.name = std::move(e.name);
    p.owner = e.owner;
    if (e.parent != 0) p.parent = e.parent;
    p.start_seconds = e.start_seconds;
    p.memory = e.resident_bytes;
    p.cpu_time = e.cpu_time;
    auto before = state.processes.find(e.pid);
    // The same process when the same id started at the same time; else the id was reused.
    if (before != state.processes.end() && before->second.start_seconds == p.start_seconds) {
      // Reusing the text spares a platform query per running process on each refresh. Moving it
      // out is possible because the old table is replaced below.
      p.command_line = std::move(before->second.command_line);
      // The share is of one processor: 500 ms of processor time in 2 s gives 25, and two threads
      // busy throughout give 200. With no elapsed time, or a counter that went back, `cpu` keeps
      // its default.
      if (elapsed.count() > 0 && p.cpu_time >= before->second.cpu_time)
        p.cpu =
            static_cast<float>(static_cast<double>((p.cpu_time - before->second.cpu_time).count()) *
                               100.0 / static_cast<double>(elapsed.count()));
    } else if (command_line) {
      p.command_line = command_line(p.pid);
    }
    next.emplace(p.pid, std::move(p));
  }
  state.processes = std::move(next);
}

// An interface seen for the first time gets equal earlier and present counts, so its total so far
// does not appear as one period's traffic. One that disappears is forgotten and counts as new on
// return.
void take_interface_counters(HostState& state,
                             const std::vector<platform::InterfaceCounters>& counters) {
  std::map<std::string, InterfaceBytes> next;
  for (const auto& c : counters) {
    InterfaceBytes b{c.received, c.sent, c.received, c.sent};
    if (auto it = state.network.find(c.name); it != state.network.end()) {
      b.received_before = it->second.received;
      b.sent_before = it->second.sent;
    }
    next[c.name] = b;
  }
  state.network = std::move(next);
}

void refresh_snapshot(HostState& state) {
  const auto now = std::chrono::steady_clock::now();
  // The first refresh has nothing to compare with; zero tells take_process_table to work out no
  // load.
  const auto elapsed = state.refreshed_at ? now - *state.refreshed_at : std::chrono::nanoseconds(0);
  state.refreshed_at = now;

  auto per_cpu = platform::read_per_cpu_times();
  state.processors.assign(per_cpu.size(), 0.0f);
  // Processors are matched by position, so the first refresh, or a changed processor count, leaves
  // the zeros set above until the next one.
  if (state.processors_before.size() == per_cpu.size())
    for (std::size_t i = 0; i < per_cpu.size(); ++i)
      state.processors[i] =
          static_cast<float>(platform::cpu_usage_percent(state.processors_before[i], per_cpu[i]));
  state.processors_before = std::move(per_cpu);
  // A failed read keeps both the last load and the reading behind it, so the next good read covers
  // the longer gap.
  if (auto all = platform::read_cpu_times()) {
    state.cpu = state.cpu_before
                    ? static_cast<float>(platform::cpu_usage_percent(*state.cpu_before, *all))
                    : 0.0f;
    state.cpu_before = all;
  }

  state.memory_total = platform::memory_total_bytes();
  state.memory_available = platform::memory_available_bytes();
  take_process_table(state, platform::process_table(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                     &platform::process_command_line);
  take_interface_counters(state, platform::interface_counters());
}

// Works on what refresh_snapshot left in `state`, so it has to run after it.
void record_sample(HostState& state, std::vector<GpuSample> gpus, std::uint64_t now_ms,
                   std::uint64_t period_seconds) {
  HostSample s;
  s.at_ms = now_ms;
  s.cpu = state.cpu;
  s.memory_total = state.memory_total;
  s.memory_used =
      state.memory_total > state.memory_available ? state.memory_total - state.memory_available : 0;
  // A counter below its earlier value, as after a reset, adds 0; the unsigned difference would
  // wrap to a huge number.
  std::uint64_t in = 0, out = 0;
  for (const auto& [name, b] : state.network) {
    if (name == "lo") continue;
    in += b.received > b.received_before ? b.received - b.received_before : 0;
    out += b.sent > b.sent_before ? b.sent - b.sent_before : 0;
  }
  // Bytes per second over the nominal period, not the measured time: 3,000 bytes in a period of 10
  // give 300. A period of 0 is taken as 1 to avoid dividing by zero.
  const std::uint64_t period = std::max<std::uint64_t>(period_seconds, 1);
  s.net_in = in / period;
  s.net_out = out / period;
  if (!gpus.empty()) {
    // Load is averaged, memory is summed and the highest temperature wins: loads of 20 and 60 give
    // 40.
    float load = 0;
    std::uint64_t used = 0, total = 0;
    std::optional<float> hottest;
    for (const auto& g : gpus) {
      load += g.load;
      used += g.memory_used;
      total += g.memory_total;
      // A NaN accepted as the first value would stay, because no comparison with NaN is true.
      if (!std::isnan(g.temperature) && (!hottest || g.temperature > *hottest))
        hottest = g.temperature;
    }
    s.gpu = load / static_cast<float>(gpus.size());
    s.gpu_memory_used = used;
    s.gpu_memory_total = total;
    s.gpu_hottest = hottest;
  }
  state.samples.push_back(s);
  while (state.samples.size() > kMostSamples) state.samples.pop_front();
  state.gpus = std::move(gpus);
}

void sampler_tick() {
  // nvidia-smi runs before the cell is entered, so its wait is not spent inside `with`.
  auto gpus = query_gpus();
  const std::int64_t now = now_unix_ms();
  host_state().with([&](HostState& state) {
    refresh_snapshot(state);
    record_sample(state, std::move(gpus), now > 0 ? static_cast<std::uint64_t>(now) : 0,
                  kSampleSeconds);
  });
}

void start_host_sampler() {
  static std::once_flag once;
  auto tick = [] {
    // An exception that left the thread's function would end the whole process through
    // std::terminate.
    try {
      sampler_tick();
    } catch (...) {
      // A failed tick leaves the state as it was; the next one tries again.
    }
  };
  std::call_once(once, [tick] {
    // The first tick runs at once on the sampler's thread, so the routes have a sample from about
    // their first answer on, and the caller (the service's loop) never waits on the process table
    // or nvidia-smi.
    std::thread([tick] {
      for (;;) {
        tick();
        std::this_thread::sleep_for(std::chrono::seconds(kSampleSeconds));
      }
    }).detach();
  });
}

nlohmann::json float_json(float v) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(v)) return nullptr;
  // The shortest text that reads back as the same float, so 0.1f shows as 0.1.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc{}) return static_cast<double>(v);
  // Widening 0.1f directly would show as 0.10000000149011612; reading the short text back as a
  // double gives 0.1.
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

// GPU figures that are absent are written as null, so the set of keys stays the same.
nlohmann::json sample_json(const HostSample& s) {
  nlohmann::json j;
  j["at_ms"] = s.at_ms;
  j["cpu"] = float_json(s.cpu);
  j["gpu"] = s.gpu ? float_json(*s.gpu) : nlohmann::json(nullptr);
  j["gpu_hottest"] = s.gpu_hottest ? float_json(*s.gpu_hottest) : nlohmann::json(nullptr);
  j["gpu_memory_total"] =
      s.gpu_memory_total ? nlohmann::json(*s.gpu_memory_total) : nlohmann::json(nullptr);
  j["gpu_memory_used"] =
      s.gpu_memory_used ? nlohmann::json(*s.gpu_memory_used) : nlohmann::json(nullptr);
  j["memory_total"] = s.memory_total;
  j["memory_used"] = s.memory_used;
  j["net_in"] = s.net_in;
  j["net_out"] = s.net_out;
  return j;
}

nlohmann::json gpu_json(const GpuSample& g) {
  nlohmann::json j;
  j["load"] = float_json(g.load);
  j["memory_total"] = g.memory_total;
  j["memory_used"] = g.memory_used;
  j["name"] = g.name;
  j["temperature"] = float_json(g.temperature);
  return j;
}

}  // namespace tavrin::device
