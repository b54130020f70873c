// GPU memory in use on Linux. There are no performance counters as on Windows. Each DRM client
// (an open device file) tells its memory in its fdinfo, as the kernel's drm-usage-stats lay it
// out, and those are summed per process and adapter; the AMD driver also counts each card's video
// memory in use under /sys/class/drm ("mem_info_vram_used", in bytes). A reading that is not there
// gives none rather than a guess: software devices such as llvmpipe open no device file. The
// engine's device list adds what the Vulkan driver says is left (its memory-budget extension)
// where the GPUs are detected and a ring plans its windows.
#include "tavrin/platform/gpu_counters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

// fdinfo texts are a few hundred bytes; one that is longer is read no further.
constexpr std::size_t kFdinfoLimit = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "<number>" in bytes, or with a unit "KiB", "MiB" or "GiB" after a space.
std::optional<std::uint64_t> memory_figure(std::string_view s) {
  const auto space = s.find_first_of(" \t");
  auto n = whole_number(s.substr(0, space));
  if (!n) return std::nullopt;
  if (space == std::string_view::npos) return n;
  const std::string_view unit = trim(s.substr(space));
  unsigned shift = 0;
  if (unit == "KiB")
    shift = 10;
  else if (unit == "MiB")
    shift = 20;
  else if (unit == "GiB")
    shift = 30;
  else if (!unit.empty())
    return std::nullopt;
  if (*n > (std::numeric_limits<std::uint64_t>::max() >> shift))
    return std::numeric_limits<std::uint64_t>::max();
  return *n << shift;
}

bool device_region(std::string_view region) {
  return region.starts_with("vram") || region.starts_with("local");
}

// At most kFdinfoLimit bytes of a file; none when it cannot be opened.
std::optional<std::string> read_head(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kFdinfoLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

bool is_drm_file(const fs::path& fd_link) {
  std::array<char, 256> target{};
  const ssize_t n = ::readlink(fd_link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  const std::string_view t(target.data(), static_cast<std::size_t>(n));
  return t.starts_with("/dev/dri/") || t.starts_with("/dev/accel/");
}

// "\GPU Process Memory(*)\Dedicated Usage" and "\GPU Adapter Memory(*)\Dedicated Usage", the
// wildcard in place of the instance, as the Windows counters are named.
bool counter_is(std::string_view path, std::string_view object) {
  return path == fmt::format("\\{}(*)\\Dedicated Usage", object);
}

}  // namespace

std::optional<DrmClient> parse_drm_fdinfo(std::string_view fdinfo) {
  std::optional<std::string> driver, pdev;
  std::optional<std::uint64_t> id;
  // By region: the "drm-total-" figure and the "drm-memory-" one.
  std::map<std::string, std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>
      regions;
  while (!fdinfo.empty()) {
    const auto end = fdinfo.find('\n');
    const std::string_view line = fdinfo.substr(0, end);
    fdinfo = end == std::string_view::npos ? std::string_view() : fdinfo.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "drm-driver") {
      if (!value.empty()) driver = std::string(value);
    } else if (key == "drm-pdev") {
      if (!value.empty()) pdev = std::string(value);
    } else if (key == "drm-client-id") {
      id = whole_number(value);
    } else if (key.starts_with("drm-total-") && key.size() > 10) {
      regions[std::string(key.substr(10))].first = memory_figure(value);
    } else if (key.starts_with("drm-memory-") && key.size() > 11) {
      regions[std::string(key.substr(11))].second = memory_figure(value);
    }
  }
  if (!driver) return std::nullopt;
  const bool has_device_memory = std::any_of(regions.begin(), regions.end(),
                                             [](const auto& r) { return device_region(r.first); });
  DrmClient client{pdev.value_or(*driver), id, 0};
  for (const auto& [region, figures] : regions) {
    const bool counts = has_device_memory ? device_region(region) : region.starts_with("system");
    if (!counts) continue;
    client.bytes = saturating_add(client.bytes, figures.first.value_or(figures.second.value_or(0)));
  }
  return client;
}

DrmMemoryReading drm_process_memory(const fs::path& proc) {
  DrmMemoryReading reading;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid_number = whole_number(it->path().filename().string());
    if (!pid_number || *pid_number == 0 || *pid_number > std::numeric_limits<std::uint32_t>::max())
      continue;
    const auto pid = static_cast<std::uint32_t>(*pid_number);
    std::error_code fd_ec;
    fs::directory_iterator fds(it->path() / "fd", fd_ec);
    if (fd_ec) {
      // A process that ended meanwhile has nothing to count; one closed to us hides its memory.
      if (fd_ec != std::errc::no_such_file_or_directory) reading.complete = false;
      continue;
    }
    std::map<std::string, std::uint64_t> by_adapter;
    std::set<std::pair<std::string, std::uint64_t>> seen;  // (adapter, client id)
    for (fs::directory_iterator f_end; !fd_ec && fds != f_end; fds.increment(fd_ec)) {
      if (!is_drm_file(fds->path())) continue;
      auto text = read_head(it->path() / "fdinfo" / fds->path().filename());
      if (!text) continue;
      auto client = parse_drm_fdinfo(*text);
      if (!client) continue;
      if (client->id && !seen.emplace(client->adapter, *client->id).second) continue;
      auto& sum = by_adapter[client->adapter];
      sum = saturating_add(sum, client->bytes);
    }
    for (auto& [adapter, bytes] : by_adapter)
      reading.processes.push_back(DrmProcessMemory{pid, adapter, bytes});
  }
  std::sort(reading.processes.begin(), reading.processes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pid, a.adapter) < std::tie(b.pid, b.adapter);
  });
  return reading;
}

std::vector<CounterInstance> gpu_counter_query(std::string_view counter_path) {
  const bool per_process = counter_is(counter_path, "GPU Process Memory");
  const bool per_adapter = counter_is(counter_path, "GPU Adapter Memory");
  if (!per_process && !per_adapter) return {};
  const DrmMemoryReading reading = drm_process_memory("/proc");
  std::vector<CounterInstance> out;
  if (per_process) {
    for (const auto& p : reading.processes)
      out.push_back({fmt::format("pid_{}_adapter_{}", p.pid, p.adapter), p.bytes});
    return out;
  }
  if (!reading.complete) return {};
  std::map<std::string, std::uint64_t> by_adapter;
  for (const auto& p : reading.processes)
    by_adapter[p.adapter] = saturating_add(by_adapter[p.adapter], p.bytes);
  for (auto& [adapter, bytes] : by_adapter) out.push_back({adapter, bytes});
  return out;
}

std::optional<std::uint64_t> drm_vram_in_use(const fs::path& drm_class) {
  std::optional<std::uint64_t> largest;
  std::error_code ec;
  for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    // card0, card1, ...; their connectors (card0-DP-1) and render nodes share the device's file.
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    std::ifstream in(it->path() / "device" / "mem_info_vram_used");
    std::string text;
    if (!(in >> text)) continue;
    std::uint64_t bytes = 0;
    const auto [end_of, err] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (err != std::errc() || end_of != text.data() + text.size()) continue;
    largest = std::max(largest.value_or(0), bytes);
  }
  return largest;
}

std::optional<std::uint64_t> adapter_gpu_memory_in_use() {
  if (auto vram = drm_vram_in_use("/sys/class/drm")) return vram;
  // Drivers that count nothing in sysfs: the sum of the clients of the busiest adapter.
  std::optional<std::uint64_t> largest;
  for (const auto& a : gpu_counter_query("\\GPU Adapter Memory(*)\\Dedicated Usage"))
    largest = std::max(largest.value_or(0), a.value);
  return largest;
}

}  // namespace tavrin::platform
