/*
 * Answers questions about the computer and the user's folders from procfs, sysfs, environment
 * variables and system calls, and sets the process's scheduling priority. The processor queries
 * build on a few file helpers: one reads a file as text, others turn it into a number or a set of
 * cpu numbers, and cpu_topology joins them into a map that the core counts and efficiency classes
 * share. Facts that can't be read come back as an empty value, zero or a fallback instead of an
 * error. A process that wants its own scheduling group must take it before setting its priority.
 */
#include "tavrin/platform/system_facts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tavrin::platform {
namespace fs = std::filesystem;
namespace {

// Reads to the end of the stream instead of asking for a size, since procfs files report a length
// of zero. An unreadable file gives the same empty string as an empty one, and the result is cut
// at 1 MiB.
std::string read_small_fact(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().substr(0, 1 << 20);
}

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The variable counts only when it holds an absolute path; a relative or empty one falls through
// to HOME plus the fallback, and without HOME to the current folder.
fs::path home_sub(const char* xdg, const char* fallback) {
  if (const char* v = std::getenv(xdg); v != nullptr && v[0] == '/') return fs::path(v);
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    return fs::path(h) / fallback;
  return fs::path(".");
}

// "0-3,8,10-11" into the numbers it lists.
std::set<int> cpu_list(const std::string& text) {
  std::set<int> out;
  std::stringstream ss(trimmed(text));
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    // A part that isn't a number makes stoi throw and is skipped, keeping the rest of the list. In
    // "0-3,8" the first part gives a=0 and b=3, the second a=b=8. The 65536 limit bounds the loop
    // if a range is absurdly wide.
    try {
      int a = std::stoi(part.substr(0, dash));
      int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      for (int i = a; i <= b && i - a < 65536; ++i) out.insert(i);
    } catch (...) {}
  }
  return out;
}

std::optional<long> read_number(const fs::path& p) {
  auto t = trimmed(read_small_fact(p));
  if (t.empty()) return std::nullopt;
  try {
    return std::stol(t);
  } catch (...) {
    return std::nullopt;
  }
}

// Logical cpu number -> (package, core) of every cpu that sysfs lists.
std::map<int, std::pair<long, long>> cpu_topology() {
  std::map<int, std::pair<long, long>> out;
  std::error_code ec;
  // If the folder can't be opened, ec is set and the iterator equals the end, so the map stays
  // empty instead of an exception leaving the function.
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    auto name = e.path().filename().string();
    // Keeps "cpu0" or "cpu12" and drops neighbours such as "cpufreq" and "cpuidle", so the stoi
    // below sees digits alone.
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    int n = std::stoi(name.substr(3));
    auto pkg = read_number(e.path() / "topology/physical_package_id");
    auto core = read_number(e.path() / "topology/core_id");
    // A cpu without a readable core id can't be assigned to a core and is left out. A missing
    // package id counts as package 0.
    if (!core) continue;
    out[n] = {pkg.value_or(0), *core};
  }
  return out;
}

}  // namespace

fs::path user_data_folder() { return home_sub("XDG_DATA_HOME", ".local/share"); }
fs::path node_default_data_folder() { return user_data_folder() / "tavrin"; }
fs::path user_config_folder() { return home_sub("XDG_CONFIG_HOME", ".config"); }

fs::path user_state_folder() { return home_sub("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void set_process_priority(Priority priority) {
  int nice = 0;
  switch (priority) {
    // Normal leaves the current nice value as it is; it does not undo an earlier Idle or
    // BelowNormal.
    case Priority::Normal: return;
    case Priority::Idle: nice = 19; break;
    case Priority::BelowNormal: nice = 10; break;
  }
  (void)setpriority(PRIO_PROCESS, 0, nice);
  // The session's group is weighed against the other sessions' by its own nice value; only its
  // leader sets it, so that a program started from a shell leaves the shell's group as it is.
  if (getsid(0) != getpid()) return;
  int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // a kernel without automatic grouping
  const std::string text = std::to_string(nice);
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// A new session gets its own autogroup where the kernel groups automatically, and makes this
// process the session leader, which set_process_priority requires before it writes the group's
// nice value. setsid fails, changing nothing, if the process already leads a process group.
void take_own_scheduling_group() { (void)setsid(); }

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string boot_id() {
  // One random id per start of the kernel, the same in every process and container it runs.
  std::string id = trimmed(read_small_fact("/proc/sys/kernel/random/boot_id"));
  if (id.size() > 64) return {};
  return id;
}

std::uint64_t uptime_seconds() {
  // "/proc/uptime" starts with the seconds since boot, with two decimals.
  const std::string text = read_small_fact("/proc/uptime");
  std::uint64_t seconds = 0;
  // Parsing stops at the decimal point, so "3521.87 9000.10" gives 3521. Empty text leaves seconds
  // at 0.
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  return seconds;
}

std::string os_long_version() {
  std::string pretty;
  std::istringstream lines(read_small_fact("/etc/os-release"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME=". A quoted value then loses its first and last
      // character.
      pretty = line.substr(12);
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\''))
        pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  struct utsname u{};
  std::string kernel;
  if (uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  if (pretty.empty()) return kernel;
  if (kernel.empty()) return pretty;
  return pretty + ", " + kernel;
}

std::string cpu_brand() {
  std::istringstream lines(read_small_fact("/proc/cpuinfo"));
  for (std::string line; std::getline(lines, line);) {
    // x86 says "model name", some arm64 kernels "Hardware" or "CPU part" only.
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return trimmed(line.substr(colon + 1));
    }
  }
  return {};
}

// Hardware threads of one core share a (package, core) pair, so the set counts them once: 8 cpus
// on 4 cores give 4. The package is part of the key because core ids repeat between packages.
std::optional<std::uint64_t> physical_cores() {
  std::set<std::pair<long, long>> cores;
  for (const auto& [cpu, key] : cpu_topology()) cores.insert(key);
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::uint64_t logical_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::vector<unsigned> usable_processors() { return usable_processors_of(0); }

// Pid 0 means the calling thread. An empty result means the affinity couldn't be read, for example
// because the process is gone.
std::vector<unsigned> usable_processors_of(std::uint32_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(static_cast<pid_t>(pid), sizeof set, &set) != 0) return {};
  std::vector<unsigned> out;
  for (unsigned i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

std::uint64_t memory_total_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

const CpuFeatures& cpu_features() {
  // Detected once, on the first call; initialisation of a local static is thread-safe. On other
  // architectures the fields keep the values CpuFeatures starts with.
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    f.sse42 = __builtin_cpu_supports("sse4.2");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.bmi2 = __builtin_cpu_supports("bmi2");
#endif
    return f;
  }();
  return features;
}

// Gives one class per physical core, ordered by package and core id, where a larger number means a
// faster core. On hybrid processors that is 1 or 0; elsewhere it is the kernel's cpu_capacity, or
// 0 for a cpu without one. The values compare within one computer only.
std::vector<std::uint32_t> core_efficiency_classes() {
  auto topo = cpu_topology();
  if (topo.empty()) return {};
  // Intel hybrid processors list their performance and efficiency cores apart.
  auto big = cpu_list(read_small_fact("/sys/devices/cpu_core/cpus"));
  auto small = cpu_list(read_small_fact("/sys/devices/cpu_atom/cpus"));
  std::map<std::pair<long, long>, std::uint32_t> per_core;
  for (const auto& [cpu, key] : topo) {
    std::uint32_t cls = 0;
    if (!big.empty() || !small.empty()) {
      cls = big.count(cpu) ? 1 : 0;
    } else if (auto cap = read_number(fs::path("/sys/devices/system/cpu") /
                                      ("cpu" + std::to_string(cpu)) / "cpu_capacity");
               cap && *cap > 0) {
      cls = static_cast<std::uint32_t>(*cap);
    }
    auto& slot = per_core[key];
    // Threads of the same core fold into one entry, which keeps the highest class among them.
    slot = std::max(slot, cls);
  }
  std::vector<std::uint32_t> out;
  for (const auto& [key, cls] : per_core) out.push_back(cls);
  return out;
}

}  // namespace tavrin::platform
