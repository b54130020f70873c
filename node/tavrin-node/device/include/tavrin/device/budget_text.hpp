#pragma once
// The one-line text of a device's budget, for any budget record with the cluster's field names
// (memory_bytes, cpu_cores, gpu_share, hours with start_minute and end_minute, paused, keep_gpu).
#include <fmt/format.h>

#include <string>

namespace tavrin::device {

template <class BudgetT>
std::string describe_budget(const BudgetT* budget) {
  if (budget == nullptr) return "none";
  std::string out;
  auto part = [&](const std::string& p) {
    if (!out.empty()) out += ", ";
    out += p;
  };
  if (budget->memory_bytes == 0)
    part("half the memory");
  else
    part(fmt::format("{:.2f} GiB", static_cast<double>(budget->memory_bytes) / 1073741824.0));
  if (budget->cpu_cores == 0)
    part("all cores");
  else
    part(fmt::format("{} cores", budget->cpu_cores));
  if (budget->keep_gpu)
    part("no GPU");
  else if (budget->gpu_share > 0)
    part(fmt::format("{:.0f}% of the GPU", static_cast<float>(budget->gpu_share * 100.0f)));
  for (const auto& w : budget->hours)
    part(fmt::format("{:02}:{:02}\u2013{:02}:{:02}", w.start_minute / 60, w.start_minute % 60,
                     w.end_minute / 60, w.end_minute % 60));
  if (budget->paused) part("paused");
  return out;
}

}  // namespace tavrin::device
