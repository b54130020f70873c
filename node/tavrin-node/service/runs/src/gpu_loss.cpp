// Forgetting a GPU that went away while the device ran layers on it.
#include "tavrin/service/runs/gpu_loss.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/engine_host/probes.hpp"

namespace tavrin::service::runs {
namespace {

// Long enough for a driver that answers slowly; a listing that has not come by then says nothing.
constexpr std::chrono::seconds kListingWait{20};

bool names_gpu(const v1::Accelerator& a, const std::string& name) {
  return a.backend != v1::BACKEND_CPU && a.name == name;
}

}  // namespace

bool gpu_gone(const std::string& name, const std::vector<v1::Accelerator>& listed) {
  return std::none_of(listed.begin(), listed.end(),
                      [&](const v1::Accelerator& a) { return names_gpu(a, name); });
}

std::vector<v1::Accelerator> without_gpu(std::vector<v1::Accelerator> accelerators,
                                         const std::string& name) {
  std::erase_if(accelerators, [&](const v1::Accelerator& a) { return names_gpu(a, name); });
  return accelerators;
}

std::optional<std::vector<v1::Accelerator>> list_gpus_now() {
  const auto gpu_build = engine_host::path_beside_with_name(engine_host::engine_base_path(), "gpu");
  std::error_code ec;
  if (!std::filesystem::exists(gpu_build, ec)) return std::nullopt;
  auto listed = engine_host::probe_gpus(gpu_build, kListingWait, engine_host::GpuTiming::ListOnly);
  if (!listed) return std::nullopt;
  std::vector<v1::Accelerator> out;
  for (const auto& g : *listed) {
    v1::Accelerator a;
    a.name = g.name;
    a.backend = static_cast<decltype(a.backend)>(g.backend);
    a.memory_bytes = g.free != 0 ? g.free : g.total;
    a.shares_memory = g.integrated;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tavrin::service::runs
