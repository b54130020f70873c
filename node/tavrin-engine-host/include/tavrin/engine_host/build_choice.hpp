#pragma once
// Which build of the engine program to start: the GPU build when it sees a GPU, else the AVX2
// build, or the base build on a processor without AVX2. The choice is made once per process at a
// time and shared by every caller.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::engine_host {

// A sibling of `path` named after its stem with "-suffix": tavrin-engine.exe and "gpu" give
// tavrin-engine-gpu.exe in the same folder; a name without an extension gets none.
std::filesystem::path path_beside_with_name(const std::filesystem::path& path,
                                            const std::string& suffix);

// Whether the processor runs the AVX2 build: SSE4.2, AVX, AVX2, FMA, F16C and BMI2.
bool cpu_has_engine_features();

// Whether a Vulkan loader is installed.
bool vulkan_loader_present();

// Starts the GPU build, asks for its devices and stops it: true when it lists a GPU. Prints the
// reason to standard error when the engine does not start or answer.
bool probe_gpu_build(const std::filesystem::path& gpu_engine);

class EngineBuildChoice {
 public:
  // What the choice depends on, replaceable for tests.
  struct Facts {
    std::function<bool()> cpu_features = cpu_has_engine_features;
    std::function<bool()> vulkan_loader = vulkan_loader_present;
    std::function<bool(const std::filesystem::path&)> probe = probe_gpu_build;
    std::function<bool(const std::filesystem::path&)> exists = [](const std::filesystem::path& p) {
      std::error_code ec;
      return std::filesystem::exists(p, ec);
    };
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
    std::function<void(const std::string&)> print;  // default: standard error
    std::chrono::milliseconds probe_wait{20000};
  };

  EngineBuildChoice() = default;
  explicit EngineBuildChoice(Facts facts) : facts_(std::move(facts)) {}

  // The path of the build to start, given the default path. Never fails.
  std::filesystem::path choose(const std::filesystem::path& default_path);
  std::string reason() const;
  bool is_gpu() const;
  // Drops the choice, so that the next call makes it anew: a GPU choice otherwise lasts for the
  // process, and the GPU it rests on may go away (its driver removed, the device unplugged).
  void forget();

  // The one choice of this process.
  static EngineBuildChoice& process();

 private:
  Facts facts_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;
  std::filesystem::path chosen_for_;  // the default path `path_` was chosen for
  std::string reason_;
  std::chrono::steady_clock::time_point when_{};
  bool gpu_ = false;
  bool forgotten_ = false;
};

// The process's choice for the default path.
inline std::filesystem::path choose_engine_build(const std::filesystem::path& default_path) {
  return EngineBuildChoice::process().choose(default_path);
}
inline std::string engine_choice_reason() { return EngineBuildChoice::process().reason(); }
inline bool engine_choice_is_gpu() { return EngineBuildChoice::process().is_gpu(); }
inline void forget_engine_choice() { EngineBuildChoice::process().forget(); }

}  // namespace tavrin::engine_host
