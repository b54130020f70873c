// The process table from /proc/<pid>/stat, available memory from /proc/meminfo and the memory
// pressure from /proc/pressure/memory.
#include "tavrin/platform/process_table.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostProcFile = 64 * 1024;

std::string read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(kMostProcFile, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// One "/proc/<pid>/stat" line: "pid (name) state ppid ..." with the name possibly holding spaces
// and parentheses, so the fields after it are counted from the last ')'.
struct Clock {
  std::uint64_t page_size = 4096;
  std::uint64_t ticks_per_second = 100;
  std::uint64_t boot_seconds = 0;  // "btime" of /proc/stat
};

Clock read_clock() {
  Clock c;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (page > 0) c.page_size = static_cast<std::uint64_t>(page);
  if (ticks > 0) c.ticks_per_second = static_cast<std::uint64_t>(ticks);
  std::istringstream lines(read_proc_file("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) {
      (void)parse_number(std::string_view(line).substr(6), c.boot_seconds);
      break;
    }
  }
  return c;
}

bool parse_stat(std::string_view line, ProcessEntry& out, std::uint64_t page_size,
                std::uint64_t ticks_per_second, std::uint64_t boot_seconds) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  if (!parse_number(line.substr(0, line.find(' ')), out.pid)) return false;
  out.name = std::string(line.substr(open + 1, close - open - 1));
  // Fields after the name, counted from 3 (state) as the proc manual numbers them.
  std::string_view rest = line.substr(close + 1);
  std::uint64_t user = 0, system = 0, rss_pages = 0;
  int field = 2;
  bool have_parent = false, have_user = false, have_system = false, have_rss = false;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
    if (field == 4)
      have_parent = parse_number(word, out.parent);
    else if (field == 6)
      (void)parse_number(word, out.session);
    else if (field == 14)
      have_user = parse_number(word, user);
    else if (field == 15)
      have_system = parse_number(word, system);
    else if (field == 22) {
      std::uint64_t start_ticks = 0;
      if (boot_seconds > 0 && parse_number(word, start_ticks))
        out.start_seconds = boot_seconds + start_ticks / ticks_per_second;
    } else if (field == 24) {
      std::int64_t rss = 0;
      have_rss = parse_number(word, rss);
      rss_pages = rss > 0 ? static_cast<std::uint64_t>(rss) : 0;
      break;
    }
  }
  if (!(have_parent && have_user && have_system && have_rss)) return false;
  out.resident_bytes = rss_pages * page_size;
  const std::uint64_t ticks = user + system;
  out.cpu_time = std::chrono::nanoseconds(
      static_cast<std::int64_t>(ticks / ticks_per_second * 1'000'000'000ull +
                                ticks % ticks_per_second * 1'000'000'000ull / ticks_per_second));
  return true;
}

// The entry of one "/proc/<pid>" folder, its owner being the folder's.
std::optional<ProcessEntry> read_entry(const fs::path& folder, const Clock& clock) {
  const std::string stat = read_proc_file(folder / "stat");
  ProcessEntry entry;
  if (stat.empty() ||
      !parse_stat(stat, entry, clock.page_size, clock.ticks_per_second, clock.boot_seconds))
    return std::nullopt;
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) entry.owner = static_cast<std::uint32_t>(st.st_uid);
  return entry;
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  const Clock clock = read_clock();
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(name), pid)) continue;
    if (auto entry = read_entry(it->path(), clock)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  return read_entry(fs::path("/proc") / std::to_string(pid), read_clock());
}

std::vector<std::string> process_command_line(std::uint32_t pid) {
  const std::string raw = read_proc_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return words;
}

bool stop_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  const auto id = static_cast<pid_t>(pid);
  return ::kill(id, SIGTERM) == 0 || ::kill(id, SIGKILL) == 0;
}

bool kill_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::optional<fs::path> process_executable(std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::uint32_t this_user_id() { return static_cast<std::uint32_t>(::getuid()); }

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& e : process_table()) children.emplace(e.parent, e.pid);
  // Every id once, even where parent links form a loop.
  std::set<std::uint32_t> tree{pid};
  std::vector<std::uint32_t> todo{pid};
  while (!todo.empty()) {
    const std::uint32_t at = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  for (const std::uint32_t id : tree) (void)::kill(static_cast<pid_t>(id), SIGKILL);
}

std::uint64_t memory_available_bytes() {
  std::istringstream lines(read_proc_file("/proc/meminfo"));
  std::string key, unit;
  std::uint64_t kb = 0;
  while (lines >> key >> kb) {
    std::getline(lines, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

std::string memory_pressure_text() { return read_proc_file("/proc/pressure/memory"); }

}  // namespace tavrin::platform
