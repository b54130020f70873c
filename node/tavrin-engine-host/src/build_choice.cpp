// The choice of the engine build to start, and the facts it rests on.
#include "tavrin/engine_host/build_choice.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "tavrin/engine_host/operations.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/vulkan.hpp"

namespace tavrin::engine_host {
namespace {

// A processor choice is made anew after ten minutes, so a GPU engine or driver that turns up later
// is noticed. A GPU choice has no such end.
constexpr auto kProcessorChoiceLife = std::chrono::seconds(600);

}  // namespace

// The suffix goes before the last extension: "bin/engine.exe" with "gpu" gives
// "bin/engine-gpu.exe", and "bin/engine" gives "bin/engine-gpu".
std::filesystem::path path_beside_with_name(const std::filesystem::path& path,
                                            const std::string& suffix) {
  const std::string stem = path.has_filename() ? path.stem().string() : std::string();
  const std::string ext = path.has_filename() ? path.extension().string() : std::string();
  std::string name = stem + "-" + suffix + ext;
  return path.parent_path() / name;
}

bool cpu_has_engine_features() {
  const auto& f = platform::cpu_features();
  return f.sse42 && f.avx && f.avx2 && f.fma && f.f16c && f.bmi2;
}

bool vulkan_loader_present() { return platform::vulkan_loader_present(); }

// Starts the engine for real and asks for its devices, since the file alone does not show that a
// driver works. A failed start or listing is printed and counts as no GPU. The call blocks until
// the engine answers.
bool probe_gpu_build(const std::filesystem::path& gpu_engine) {
  auto h = start_engine(gpu_engine.string(), 65536);
  if (!h) {
    std::fputs(
        fmt::format("tavrin: the GPU engine did not start ({}); the processor's engine runs\n",
                    h.error().display())
            .c_str(),
        stderr);
    return false;
  }
  // The engine is shut down before the list is looked at, so neither return below leaves it
  // running.
  auto devices = list_devices(*h);
  (void)shutdown(std::move(*h));
  if (!devices) {
    std::fputs(
        fmt::format("tavrin: the GPU engine did not start ({}); the processor's engine runs\n",
                    devices.error().display())
            .c_str(),
        stderr);
    return false;
  }
  // Backend 1 is the processor. An engine too old to list devices gives an empty list, and so
  // false.
  for (const auto& d : *devices)
    if (d.backend != 1) return true;
  return false;
}

// The lock is held through the probe's wait, so callers that arrive meanwhile wait too and then
// get the stored choice instead of starting a second probe.
std::filesystem::path EngineBuildChoice::choose(const std::filesystem::path& default_path) {
  std::lock_guard lock(mu_);
  const auto now = facts_.now();
  // A choice holds for the default path it was made for (another, as the program named by a
  // setting that changed, is chosen for anew).
  if (path_ && !forgotten_ && chosen_for_ == default_path &&
      (gpu_ || now - when_ < kProcessorChoiceLife))
    return *path_;

  std::filesystem::path path = default_path;
  std::string reason;
  bool gpu = false;
  const bool features = facts_.cpu_features();
  const auto base = path_beside_with_name(default_path, "base");
  if (features) {
    reason = "the processor's engine (AVX2, or the dot product on arm64)";
  } else if (facts_.exists(base)) {
    path = base;
    reason = "the base engine, for a processor without AVX2 or the dot product";
  } else {
    reason = "the processor's engine; this processor has no AVX2 and no base engine sits beside it";
  }
  const auto gpu_path = path_beside_with_name(default_path, "gpu");
  // The cheap checks come first, so an engine is started only where its file, AVX2 and Vulkan are
  // present.
  if (facts_.exists(gpu_path)) {
    if (!features) {
      reason += "; the GPU engine needs AVX2";
    } else if (!facts_.vulkan_loader()) {
      reason += "; no GPU driver installed Vulkan";
    } else {
      // The probe runs on a thread of its own; a late answer is dropped.
      auto promise = std::make_shared<std::promise<bool>>();
      auto answer = promise->get_future();
      // The thread may outlive this call, so it holds copies of the probe and path and a share of
      // the promise, and nothing of this object.
      std::thread([promise, probe = facts_.probe, gpu_path] {
        bool ok = false;
        try {
          // An exception that left the thread's function would end the whole program; caught, it
          // leaves the answer false.
          ok = probe(gpu_path);
        } catch (...) {}
        promise->set_value(ok);
      }).detach();
      // A timeout counts as no GPU, and get() runs only on a ready answer, so it cannot block.
      if (answer.wait_for(facts_.probe_wait) == std::future_status::ready && answer.get()) {
        path = gpu_path;
        reason = "the GPU's engine (Vulkan)";
        gpu = true;
      } else {
        reason += "; the GPU engine found no GPU";
      }
    }
  }
  if (!path_ || path_->lexically_normal() != path.lexically_normal()) {
    const std::string line = fmt::format("tavrin: {} ({})\n", reason, path.string());
    if (facts_.print)
      facts_.print(line);
    else
      std::fputs(line.c_str(), stderr);
  }
  path_ = path;
  chosen_for_ = default_path;
  reason_ = std::move(reason);
  // This is the time taken before the probe, so the ten minutes include its wait.
  when_ = now;
  gpu_ = gpu;
  forgotten_ = false;
  return path;
}

std::string EngineBuildChoice::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool EngineBuildChoice::is_gpu() const {
  std::lock_guard lock(mu_);
  return path_.has_value() && gpu_;
}

// The next choose() starts afresh. Until then is_gpu() says no, while reason() still gives the old
// text.
void EngineBuildChoice::forget() {
  std::lock_guard lock(mu_);
  // The path stays, so that a choice made again prints only when it differs.
  forgotten_ = true;
  gpu_ = false;
}

EngineBuildChoice& EngineBuildChoice::process() {
  static EngineBuildChoice choice;
  return choice;
}

}  // namespace tavrin::engine_host
