/*
 * Reads power-supply entries from a folder, times two loops to estimate compute and memory speed,
 * and turns gathered facts into a reason text, a JSON object or a memory claim. The functions
 * share no state and need no call order; each works from its arguments, the files or the steady
 * clock. A reading that is missing or malformed becomes an empty optional rather than an error,
 * and host_sample_json writes its empty optionals as null.
 */
#include "tavrin/consensus/state/device_probes.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "tavrin/common/files.hpp"

namespace tavrin::consensus::state::device {

namespace {
// A decimal number with an optional "+" and nothing else.
template <class T>
std::optional<T> read_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole text, so "85%" gives no value rather than 85.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // Checking the range before the cast keeps "300" from wrapping to 44 in an 8-bit capacity.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}
}  // namespace

std::vector<PowerSupply> read_power_supplies(const std::filesystem::path& folder) {
  std::vector<PowerSupply> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto entry = it->path();
    PowerSupply p;
    p.type = read_trimmed_file(entry, "type");
    p.status = read_trimmed_file(entry, "status");
    p.capacity = read_number<std::uint8_t>(read_trimmed_file(entry, "capacity"));
    // Without a readable number the member is left untouched; 1 gives true and any other number
    // false.
    if (auto online = read_number<std::uint64_t>(read_trimmed_file(entry, "online")))
      p.online = *online == 1;
    out.push_back(std::move(p));
  }
  return out;
}

double compute_speed(std::chrono::nanoseconds budget) {
  constexpr std::size_t n = 1024;
  std::vector<float> a(n, 1.000001f), b(n, 0.999999f), acc(n, 0.0f);
  std::uint64_t passes = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  // The clock is read once per 64 passes, so a run can overshoot the budget, but elapsed then
  // includes the overshoot and still matches the passes counted.
  while ((elapsed = std::chrono::steady_clock::now() - start) < budget) {
    for (int pass = 0; pass < 64; ++pass) {
      for (std::size_t i = 0; i < n; ++i) acc[i] = a[i] * b[i] + acc[i];
    }
    passes += 64;
    // Keep the results observable so the loop cannot be dropped.
    volatile float sink = acc[passes % n];
    (void)sink;
  }
  // A pass does one multiply and one add on 1024 elements, hence 2048: 64,000 passes in 0.5 s give
  // 262,144,000 per second.
  return static_cast<double>(passes) * 2048.0 / elapsed.count();
}

double memory_speed(std::chrono::nanoseconds budget) {
  constexpr std::size_t words = 4'194'304;
  auto data = std::make_unique<std::uint64_t[]>(words);
  for (std::size_t i = 0; i < words; ++i) data[i] = 1;
  std::uint64_t bytes = 0;
  volatile std::uint64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  while ((elapsed = std::chrono::steady_clock::now() - start) < budget) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < words; ++i) sum += data[i];
    total = total + sum;
    bytes += words * 8;
  }
  return static_cast<double>(bytes) / elapsed.count();
}

// The first matching case wins, so a machine that is both hot and in use reports its owner. A load
// of exactly 0.5 counts as in use.
std::optional<std::string_view> hand_on_reason(const TelemetryFacts& t) {
  if (t.memory_offered_bytes == 0) return "its owner paused it or its hours ended";
  if (t.owner_cpu_load >= 0.5f) return "its owner is using it";
  if (t.thermal == Thermal::Serious || t.thermal == Thermal::Critical) return "it runs hot";
  if (t.power && t.power->on_battery && !t.power->charging && t.power->battery_fraction < 0.2f)
    return "its battery is low";
  return std::nullopt;
}

nlohmann::ordered_json host_sample_json(const HostSample& s) {
  auto num = [](std::optional<float> v) -> nlohmann::ordered_json {
    // JSON has no NaN or infinity, so such readings become null as well.
    if (!v || !std::isfinite(*v)) return nullptr;
    return static_cast<double>(*v);
  };
  auto count = [](std::optional<std::uint64_t> v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at_ms"] = s.at_ms;
  j["cpu"] = num(s.cpu);
  j["memory_used"] = s.memory_used;
  j["memory_total"] = s.memory_total;
  j["net_in"] = s.net_in;
  j["net_out"] = s.net_out;
  j["gpu"] = num(s.gpu);
  j["gpu_memory_used"] = count(s.gpu_memory_used);
  j["gpu_memory_total"] = count(s.gpu_memory_total);
  j["gpu_hottest"] = num(s.gpu_hottest);
  return j;
}

std::uint64_t memory_claim(std::uint64_t ceiling, std::uint64_t in_use, std::uint64_t allowance,
                           std::optional<float> pressure) {
  std::uint64_t sum = in_use > std::numeric_limits<std::uint64_t>::max() - allowance
                          ? std::numeric_limits<std::uint64_t>::max()
                          : in_use + allowance;
  std::uint64_t claim = std::min(sum, ceiling);
  // Under pressure the claim shrinks to what is already held: with ceiling 16, in_use 10 and
  // allowance 4 it falls from 14 to 10. With in_use 20 it stays at the ceiling, 16.
  if (pressure && *pressure >= 0.1f && in_use < claim) return in_use;
  return claim;
}

}  // namespace tavrin::consensus::state::device
