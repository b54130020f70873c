// Processor time from /proc/stat.
#include "tavrin/platform/system_load.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/platform/system_facts.hpp"

namespace tavrin::platform {
namespace {

std::string read_proc(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words are views into the line, so they last only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view w) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole word must be digits: "12x" and an empty word both give nothing.
  if (ec != std::errc{} || p != w.data() + w.size()) return std::nullopt;
  return v;
}

// The times of one "cpu" or "cpuN" line's counters.
std::optional<CpuTimes> times_of(const std::vector<std::string_view>& w) {
  // user nice system idle iowait irq softirq steal [guest guest_nice]; the guest times are
  // already part of user and nice.
  std::uint64_t v[8] = {};
  std::size_t n = 0;
  // Starts at 1 to pass over the "cpu" label and stops after eight counters, which leaves the
  // guest times out so they aren't counted twice.
  for (std::size_t i = 1; i < w.size() && n < 8; ++i, ++n) {
    auto x = number(w[i]);
    if (!x) return std::nullopt;
    v[n] = *x;
  }
  // The first four counters are required; later ones that are absent count as 0.
  if (n < 4) return std::nullopt;
  CpuTimes t;
  // For "cpu 10 1 5 80 2 1 1 0", busy is 10+1+5+1+1 = 18 and total is 18+80+2+0 = 100. Waiting for
  // I/O counts as idle time, and stolen time is in the total but not in busy.
  t.busy = v[0] + v[1] + v[2] + v[5] + v[6];
  t.stolen = v[7];
  t.total = t.busy + v[3] + v[4] + t.stolen;
  return t;
}

// Calls each with the words of every line whose first word starts with "cpu", until it returns
// false. The aggregate "cpu" line is passed on too, so callers tell it from "cpuN" themselves.
template <class Each>
void each_cpu_line(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto w = words(line);
    if (!w.empty() && w[0].starts_with("cpu") && !each(w)) return;
  }
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
  std::optional<CpuTimes> out;
  each_cpu_line(text, [&](const std::vector<std::string_view>& w) {
    if (w[0] != "cpu") return true;
    out = times_of(w);
    // Stops at the aggregate line, even if its counters didn't parse.
    return false;
  });
  return out;
}

std::vector<CpuTimes> parse_per_cpu_times(std::string_view text) {
  std::vector<CpuTimes> out;
  each_cpu_line(text, [&](const std::vector<std::string_view>& w) {
    if (w[0] == "cpu" || !number(w[0].substr(3))) return true;
    // An unparsable line is dropped, and so are the cpu numbers: a position in the result need not
    // equal N of "cpuN".
    if (auto t = times_of(w)) out.push_back(*t);
    return true;
  });
  return out;
}

std::vector<CpuTimes> read_per_cpu_times() { return parse_per_cpu_times(read_proc("/proc/stat")); }

std::optional<CpuTimes> read_cpu_times() { return parse_cpu_times(read_proc("/proc/stat")); }

// Sums the times of the given processors alone, all or nothing.
std::optional<CpuTimes> parse_cpu_times_of(std::string_view text,
                                           const std::vector<unsigned>& processors) {
  if (processors.empty()) return std::nullopt;
  const std::set<unsigned> wanted(processors.begin(), processors.end());
  std::set<unsigned> read;
  CpuTimes sum;
  each_cpu_line(text, [&](const std::vector<std::string_view>& w) {
    const auto n = number(w[0].substr(3));  // none for the aggregate line
    if (!n || !wanted.contains(static_cast<unsigned>(*n))) return true;
    const auto t = times_of(w);
    // The set takes each processor once, so a repeated line isn't added twice.
    if (!t || !read.insert(static_cast<unsigned>(*n)).second) return true;
    sum.busy += t->busy;
    sum.total += t->total;
    sum.stolen += t->stolen;
    return true;
  });
  // A wanted processor without a usable line, such as one that is offline, voids the sum; a
  // partial one would pass for the time of the full set.
  if (read != wanted) return std::nullopt;
  return sum;
}

std::optional<UsableCpuTimes> read_usable_cpu_times() {
  const std::string text = read_proc("/proc/stat");
  auto usable = usable_processors();
  if (auto some = parse_cpu_times_of(text, usable)) {
    // Taken before the move below empties the list.
    const std::uint64_t count = usable.size();
    return UsableCpuTimes{*some, std::move(usable), count};
  }
  // Falls back to the whole computer when the usable processors are unknown or not all listed. The
  // empty list in the result marks this case.
  auto all = parse_cpu_times(text);
  if (!all) return std::nullopt;
  return UsableCpuTimes{*all, {}, std::max<std::uint64_t>(logical_processors(), 1)};
}

// Going from busy 100 of total 1000 to busy 150 of total 1200 gives 50/200, or 25 percent. Samples
// with no time between them, or with counters that went backwards, give 0.
double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0;
  const double share = static_cast<double>(after.busy - before.busy) /
                       static_cast<double>(after.total - before.total);
  return share > 1 ? 100.0 : share * 100.0;
}

std::optional<std::uint64_t> parse_process_cpu_ticks(std::string_view text) {
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields are
  // counted from the last ')'; user time is the 14th field and system time the 15th.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto w = words(text.substr(close + 1));
  // The first word after the name is field 3, so field 14 is at index 11 and field 15 at index 12,
  // which takes at least 13 words.
  if (w.size() < 13) return std::nullopt;
  const auto user = number(w[11]);
  const auto system = number(w[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<std::uint64_t> read_own_cpu_ticks() {
  return parse_process_cpu_ticks(read_proc("/proc/self/stat"));
}

// Estimates how many processors other work leaves to this process. With 8 processors, a total that
// grew by 800, busy plus stolen by 400 and own ticks by 200, others used 200: 8*200/800 = 2 are
// taken and 6 left. The own ticks and the CpuTimes must be in the same unit, as the kernel's two
// stat files are.
double processors_left_free(const CpuTimes& before, const CpuTimes& after, std::uint64_t own_before,
                            std::uint64_t own_after, unsigned processors) {
  const double all = processors;
  if (after.total <= before.total || after.busy < before.busy || after.stolen < before.stolen ||
      processors == 0)
    return all;
  const std::uint64_t busy = (after.busy - before.busy) + (after.stolen - before.stolen);
  const std::uint64_t own = own_after >= own_before ? own_after - own_before : 0;
  // The two sources are sampled at slightly different moments, so own time can exceed busy time;
  // the test keeps the unsigned subtraction from wrapping.
  const std::uint64_t others = busy > own ? busy - own : 0;
  const double taken =
      all * static_cast<double>(others) / static_cast<double>(after.total - before.total);
  return taken >= all ? 0.0 : all - taken;
}

}  // namespace tavrin::platform
