// Processor caps on Linux. A process's group is made beside ours (as "tavrin-engine-{pid}") in the
// first hierarchy that has a cpu controller for us: the unified one (cgroup v2), where the
// controller must be listed in our group's "cgroup.controllers" (the system delegated it) and is
// switched on for our children; else a v1 hierarchy of the cpu controller. A v2 group that holds
// processes cannot give its children a controller, so where our group holds this process alone,
// this process first moves into a leaf of its own ("tavrin-node") beside the engines' groups, as
// a systemd unit with a delegated subtree is meant to. Groups whose process has gone (a node that
// ended without removing them) are removed when the next one is made or removed beside them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrin/platform/processor_cap.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

constexpr long long kPeriod = 100000;  // microseconds, the kernel's default period
constexpr long long kLeastQuota = 1000;
constexpr std::string_view kGroupPrefix = "tavrin-engine-";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether `word` is one of the words of `list` split at any of `separators`.
bool has_word(std::string_view list, std::string_view word, std::string_view separators) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find_first_of(separators, at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// One write, as control files want their values (0 or the system's error number).
int write_control(const fs::path& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
    err = errno != 0 ? errno : EIO;
  ::close(fd);
  return err;
}

std::string system_text(int err) { return std::generic_category().message(err); }

std::optional<pid_t> pid_in_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

struct Hierarchy {
  fs::path mount;
  std::string root;  // the mount's root inside the hierarchy
};

// The first mount of a v2 hierarchy (`v1_controller` empty) or of the v1 hierarchy that holds
// `v1_controller`, from /proc/self/mountinfo.
std::optional<Hierarchy> find_hierarchy(std::string_view v1_controller) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, options;
    if (!(head >> id >> parent >> device >> root >> point)) continue;
    if (!(tail >> type >> source >> options)) continue;
    const bool fits = v1_controller.empty()
                          ? type == "cgroup2"
                          : type == "cgroup" && has_word(options, v1_controller, ",");
    if (fits) return Hierarchy{point, root};
  }
  return std::nullopt;
}

// This process's group in that hierarchy, as a folder, from /proc/self/cgroup.
std::optional<fs::path> own_group(const Hierarchy& h, std::string_view v1_controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const bool fits =
        v1_controller.empty() ? line.starts_with("0::") : has_word(controllers, v1_controller, ",");
    if (!fits) continue;
    std::string path = line.substr(second + 1);
    if (h.root != "/") {
      if (!path.starts_with(h.root)) return std::nullopt;  // our group is outside the mount
      path.erase(0, h.root.size());
    }
    return h.mount / fs::path(path).relative_path();
  }
  return std::nullopt;
}

// Removes the groups beside ours whose process is gone; one that still holds a process stays.
void sweep(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_in_name(it->path().filename().string(), kGroupPrefix);
    if (pid && ::kill(*pid, 0) != 0 && errno == ESRCH) ::rmdir(it->path().c_str());
  }
}

// Makes `pid`'s group under `parent`, writes its limits, then moves the process in.
Result<ProcessorCap> make_group(const fs::path& parent, pid_t pid,
                                const std::vector<std::pair<std::string, std::string>>& limits,
                                std::string description) {
  sweep(parent);
  const fs::path group = parent / fmt::format("{}{}", kGroupPrefix, pid);
  if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST)
    return fail_os(
        fmt::format("cannot make the control group {}: {}", group.string(), system_text(errno)),
        errno);
  auto undo = [&](std::string text, int err) {
    ::rmdir(group.c_str());
    return fail_os(std::move(text), err);
  };
  for (const auto& [file, value] : limits)
    if (int err = write_control(group / file, value))
      return undo(fmt::format("cannot write {} of {}: {}", file, group.string(), system_text(err)),
                  err);
  if (int err = write_control(group / "cgroup.procs", std::to_string(pid)))
    return undo(
        fmt::format("cannot move process {} into {}: {}", pid, group.string(), system_text(err)),
        err);
  return ProcessorCap(ProcessorCap::Kind::ControlGroup,
                      fmt::format("the control group {} ({})", group.string(), description), group);
}

// The v2 group under which the engines' groups are made, with the cpu controller on for its
// children; found once, and again after a failure.
Result<fs::path> unified_parent() {
  static std::mutex mutex;
  static std::optional<fs::path> found;
  std::lock_guard lock(mutex);
  if (found) return *found;
  auto hierarchy = find_hierarchy({});
  if (!hierarchy) return fail(ErrorKind::Unavailable, "no cgroup v2 hierarchy is mounted");
  auto base = own_group(*hierarchy, {});
  if (!base) return fail(ErrorKind::Unavailable, "this process's cgroup v2 group is not mounted");
  if (!has_word(read_text(*base / "cgroup.controllers"), "cpu", " \n"))
    return fail(ErrorKind::Unavailable,
                fmt::format("the cpu controller is not delegated to {}", base->string()));
  if (!has_word(read_text(*base / "cgroup.subtree_control"), "cpu", " \n")) {
    int err = write_control(*base / "cgroup.subtree_control", "+cpu");
    if (err == EBUSY) {
      // Our group holds processes; it may give its children the controller once it holds none,
      // which it can only when the one it holds is this process.
      std::istringstream procs(read_text(*base / "cgroup.procs"));
      pid_t p = 0;
      bool only_us = true;
      while (procs >> p) only_us = only_us && p == ::getpid();
      if (!only_us)
        return fail(ErrorKind::Unavailable,
                    fmt::format("{} holds other processes than this one", base->string()));
      const fs::path leaf = *base / "tavrin-node";
      if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return fail_os(
            fmt::format("cannot make the control group {}: {}", leaf.string(), system_text(errno)),
            errno);
      if (int moved = write_control(leaf / "cgroup.procs", std::to_string(::getpid())))
        return fail_os(
            fmt::format("cannot move this process into {}: {}", leaf.string(), system_text(moved)),
            moved);
      err = write_control(*base / "cgroup.subtree_control", "+cpu");
    }
    if (err != 0)
      return fail_os(fmt::format("cannot give the cpu controller to the groups under {}: {}",
                                 base->string(), system_text(err)),
                     err);
  }
  found = *base;
  return *base;
}

Result<ProcessorCap> cap_in_unified(pid_t pid, long long quota) {
  auto parent = unified_parent();
  if (!parent) return std::unexpected(parent.error());
  const std::string max = fmt::format("{} {}", quota, kPeriod);
  return make_group(*parent, pid, {{"cpu.max", max}}, "cpu.max " + max);
}

Result<ProcessorCap> cap_in_v1(pid_t pid, long long quota) {
  auto hierarchy = find_hierarchy("cpu");
  if (!hierarchy) return fail(ErrorKind::Unavailable, "no cgroup v1 cpu hierarchy is mounted");
  auto base = own_group(*hierarchy, "cpu");
  if (!base)
    return fail(ErrorKind::Unavailable, "this process's cgroup v1 cpu group is not mounted");
  return make_group(
      *base, pid,
      {{"cpu.cfs_period_us", std::to_string(kPeriod)}, {"cpu.cfs_quota_us", std::to_string(quota)}},
      fmt::format("cpu.cfs_quota_us {} of cpu.cfs_period_us {}", quota, kPeriod));
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
       !ec && it != end; it.increment(ec))
    if (auto tid = pid_in_name(it->path().filename().string(), "")) tids.push_back(*tid);
  return tids;
}

}  // namespace

ProcessorCap::ProcessorCap(Kind kind, std::string description, fs::path group)
    : kind_(kind), description_(std::move(description)), group_(std::move(group)) {}

ProcessorCap::ProcessorCap(ProcessorCap&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::None)),
      description_(std::move(other.description_)),
      group_(std::exchange(other.group_, {})) {}

ProcessorCap& ProcessorCap::operator=(ProcessorCap&& other) noexcept {
  if (this != &other) {
    remove();
    kind_ = std::exchange(other.kind_, Kind::None);
    description_ = std::move(other.description_);
    group_ = std::exchange(other.group_, {});
  }
  return *this;
}

ProcessorCap::~ProcessorCap() { remove(); }

void ProcessorCap::remove() {
  if (!group_.empty()) {
    ::rmdir(group_.c_str());
    // With those that a node killed before it could remove them.
    sweep(group_.parent_path());
  }
  group_.clear();
  kind_ = Kind::None;
}

Result<ProcessorCap> cap_by_control_group(pid_t pid, double processors) {
  if (!(processors > 0)) return fail(ErrorKind::Invalid, "a cap of no processors");
  const long long quota = std::max(kLeastQuota, std::llround(processors * kPeriod));
  auto unified = cap_in_unified(pid, quota);
  if (unified) return unified;
  auto v1 = cap_in_v1(pid, quota);
  if (v1) return v1;
  return fail(ErrorKind::Unavailable,
              fmt::format("{}; {}", unified.error().message, v1.error().message));
}

Result<ProcessorCap> cap_by_affinity(pid_t pid, double processors) {
  if (!(processors > 0)) return fail(ErrorKind::Invalid, "a cap of no processors");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(pid, sizeof allowed, &allowed) != 0)
    return fail_os(
        fmt::format("cannot read the processors of process {}: {}", pid, system_text(errno)),
        errno);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.empty()) return fail(fmt::format("process {} may run on no processor", pid));
  // The count comes from a share of the machine in single precision: two of fifteen processors
  // may arrive as 1.9999999 of them.
  const std::size_t n = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::floor(processors + 1e-3)), 1, cpus.size());
  // Engines of one node start at different processors, so that two of them share none while
  // there are enough.
  std::vector<int> chosen;
  for (std::size_t i = 0; i < n; ++i)
    chosen.push_back(cpus[(static_cast<std::size_t>(pid) + i) % cpus.size()]);
  std::sort(chosen.begin(), chosen.end());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : chosen) CPU_SET(c, &set);
  // A thread started meanwhile by one not yet tied keeps the old set: go round until no new one
  // turns up.
  std::set<pid_t> tied;
  for (int round = 0; round < 5; ++round) {
    bool fresh = false;
    for (pid_t tid : threads_of(pid)) {
      if (!tied.insert(tid).second) continue;
      fresh = true;
      if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH)
        return fail_os(
            fmt::format("cannot tie process {} to its processors: {}", pid, system_text(errno)),
            errno);
    }
    if (!fresh) break;
  }
  if (!tied.contains(pid))
    return fail(ErrorKind::NotFound, fmt::format("process {} is not running", pid));
  std::string list;
  for (int c : chosen) list += (list.empty() ? "" : ",") + std::to_string(c);
  return ProcessorCap(ProcessorCap::Kind::Affinity,
                      fmt::format("processors {} (its affinity)", list));
}

Result<ProcessorCap> cap_processors(pid_t pid, double processors) {
  auto group = cap_by_control_group(pid, processors);
  if (group) return group;
  auto affinity = cap_by_affinity(pid, processors);
  if (affinity)
    return ProcessorCap(ProcessorCap::Kind::Affinity,
                        fmt::format("{}, with no control group to be had ({})",
                                    affinity->description(), group.error().message));
  return fail(affinity.error().kind, fmt::format("no control group ({}) and no affinity ({})",
                                                 group.error().message, affinity.error().message));
}

}  // namespace tavrin::platform
