// The process table from /proc/<pid>/stat, available memory from /proc/meminfo and the memory
// pressure from /proc/pressure/memory.
#include "tavrin/platform/process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSmallFile = 64 * 1024;

std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(kMaxSmallFile, '\0');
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
bool parse_stat(std::string_view line, ProcessEntry& out, std::uint64_t page_size, std::uint64_t ticks_per_second) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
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
    if (field == 4) have_parent = parse_number(word, out.parent);
    else if (field == 14) have_user = parse_number(word, user);
    else if (field == 15) have_system = parse_number(word, system);
    else if (field == 24) {
      std::int64_t rss = 0;
      have_rss = parse_number(word, rss);
      rss_pages = rss > 0 ? static_cast<std::uint64_t>(rss) : 0;
      break;
    }
  }
  if (!(have_parent && have_user && have_system && have_rss)) return false;
  out.resident_bytes = rss_pages * page_size;
  const std::uint64_t ticks = user + system;
  out.cpu_time = std::chrono::nanoseconds(static_cast<std::int64_t>(
      ticks / ticks_per_second * 1'000'000'000ull + ticks % ticks_per_second * 1'000'000'000ull / ticks_per_second));
  return true;
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t page_size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const std::uint64_t ticks_per_second = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(name), pid)) continue;
    const std::string stat = read_small(it->path() / "stat");
    ProcessEntry entry;
    if (!stat.empty() && parse_stat(stat, entry, page_size, ticks_per_second)) out.push_back(std::move(entry));
  }
  return out;
}

std::uint64_t memory_available_bytes() {
  std::istringstream lines(read_small("/proc/meminfo"));
  std::string key, unit;
  std::uint64_t kb = 0;
  while (lines >> key >> kb) {
    std::getline(lines, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

std::string memory_pressure_text() { return read_small("/proc/pressure/memory"); }

}  // namespace tavrin::platform
