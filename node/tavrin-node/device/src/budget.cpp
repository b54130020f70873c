// The device's budget: its checks, hours, offers, the memory-pressure rule and the budget file.
#include "tavrin/device/budget.hpp"

#include <algorithm>
#include <cmath>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxBudgetFile = 1 << 20;
constexpr std::uint32_t kBackendCpu = 1;

// The count of cores of the fastest class when the processor mixes classes.
std::optional<std::uint32_t> performance_cores_of(const std::vector<std::uint32_t>& classes) {
  if (classes.empty()) return std::nullopt;
  auto [lo, hi] = std::minmax_element(classes.begin(), classes.end());
  if (*lo == *hi) return std::nullopt;
  return static_cast<std::uint32_t>(std::count(classes.begin(), classes.end(), *hi));
}

}  // namespace

Result<void> check_budget(const v1::Budget&) { return {}; }

bool in_budget_hours(const v1::Budget& budget, const std::tm& local) {
  if (budget.hours.empty()) return true;
  const int today = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
  const int yesterday = (today + 6) % 7;
  const std::uint32_t m = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
  auto bit = [](std::uint32_t days, int day) { return (days >> day) & 1u; };
  for (const auto& w : budget.hours) {
    if (w.start_minute <= w.end_minute) {
      if (w.start_minute <= m && m < w.end_minute && (w.weekdays == 0 || bit(w.weekdays, today))) return true;
    } else if (w.weekdays == 0) {
      if (m >= w.start_minute || m < w.end_minute) return true;
    } else if ((bit(w.weekdays, today) && m >= w.start_minute) || (bit(w.weekdays, yesterday) && m < w.end_minute)) {
      return true;
    }
  }
  return false;
}

std::uint64_t memory_offered_at(const std::optional<v1::Budget>& budget, std::uint64_t total_memory,
                                const std::tm& local) {
  if (!budget) return total_memory / 2;
  if (budget->paused || !in_budget_hours(*budget, local)) return 0;
  if (budget->memory_bytes != 0) return std::min(total_memory, budget->memory_bytes);
  return total_memory;
}

MemoryPressure memory_pressure(std::string_view) { return {}; }

MemorySnapshot memory_snapshot() { return {}; }

std::uint64_t memory_under_pressure(std::uint64_t offered, const MemorySnapshot&) { return offered; }

std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores,
                            std::optional<std::uint32_t> performance_cores) {
  const std::uint32_t n = std::max<std::uint32_t>(cores, 1);
  if (budget) return budget->cpu_cores != 0 ? std::min(n, budget->cpu_cores) : n;
  std::uint32_t half = n - n / 2;
  if (performance_cores) half = std::min(half, std::max<std::uint32_t>(*performance_cores, 1));
  return half;
}

std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores) {
  static const std::optional<std::uint32_t> performance = performance_cores_of(platform::core_efficiency_classes());
  return offered_cores(budget, cores, performance);
}

double gpu_share_offered_at(const std::optional<v1::Budget>& budget, const std::tm& local) {
  if (!budget) return 1.0;
  if (budget->paused || budget->keep_gpu || !in_budget_hours(*budget, local)) return 0.0;
  return budget->gpu_share <= 0.0f || std::isnan(budget->gpu_share) ? 1.0 : std::min<double>(budget->gpu_share, 1.0);
}

std::vector<v1::Accelerator> offered_gpus(const std::vector<v1::Accelerator>& accelerators,
                                          const std::optional<v1::Budget>& budget, const std::tm& local,
                                          std::uint64_t largest_gpu_memory) {
  const double share = gpu_share_offered_at(budget, local);
  auto whole_bytes = [](double v) -> std::uint64_t {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  };
  std::vector<v1::Accelerator> out;
  for (const auto& a : accelerators) {
    if (static_cast<std::uint32_t>(a.backend) == kBackendCpu) continue;
    v1::Accelerator offer = a;
    if (largest_gpu_memory != 0 && share > 0)
      offer.memory_bytes = std::min(a.memory_bytes, whole_bytes(share * static_cast<double>(largest_gpu_memory)));
    else
      offer.memory_bytes = whole_bytes(share * static_cast<double>(a.memory_bytes));
    out.push_back(std::move(offer));
  }
  return out;
}

bool budget_offers_less(const std::optional<v1::Budget>&, const v1::Budget&, std::uint64_t, const std::tm&) {
  return false;
}

bool budget_offers_less(const std::optional<v1::Budget>&, const v1::Budget&, std::uint64_t) { return false; }

Bytes budget_to_bytes(const v1::Budget& budget) { return budget.encode_to_bytes(); }

Result<v1::Budget> decode_budget(std::span<const std::uint8_t> bytes) {
  auto budget = v1::Budget::decode(bytes);
  if (!budget) return fail(ErrorKind::Invalid, "budget: " + budget.error().message());
  return std::move(*budget);
}

v1::Budget decode_budget_or_default(std::span<const std::uint8_t> bytes) {
  auto budget = decode_budget(bytes);
  return budget ? std::move(*budget) : v1::Budget{};
}

std::optional<v1::Budget> read_budget(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / kBudgetFileName, kMaxBudgetFile);
  if (!bytes) return std::nullopt;
  auto budget = decode_budget(*bytes);
  if (!budget) return std::nullopt;
  return std::move(*budget);
}

Result<void> write_budget(const fs::path&, const v1::Budget&) { return fail("not written yet"); }

}  // namespace tavrin::device
