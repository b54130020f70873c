#pragma once
// Where the engine program lies, the processor facts that choosing its build starts from, and
// their description for `info`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/engine_host/build_choice.hpp"

namespace tavrin::engine_host {

// The engine program's file name on this system.
inline constexpr const char* kEngineFileName = "tavrin-engine";

// The choice of engine build that the process made last (process-wide, behind one lock).
struct EngineChoice {
  std::filesystem::path path;
  std::string reason;
  bool gpu = false;
  std::int64_t chosen_unix_ms = 0;
};
void record_engine_choice(EngineChoice choice);
std::string recorded_engine_choice_reason();
bool recorded_engine_choice_is_gpu();

// The function that turns the engine's base path into the build to start. The part of the node that
// chooses among the builds passes it; without one the base path itself is started.
using EngineBuildChooser = std::function<std::filesystem::path(const std::filesystem::path&)>;

// TAVRIN_ENGINE (even when empty), else "tavrin-engine" beside this program (or, for a program run
// from its build folder, in that folder's engine/bin when none lies beside it), passed through the
// chooser.
std::filesystem::path engine_executable_path(const EngineBuildChooser& chooser = {});
// The base path alone, before the chooser.
std::filesystem::path engine_base_path();

// "dir/tavrin-engine.exe" gives "dir/tavrin-engine-gpu.exe"; without an extension,
// "dir/engine-gpu".
inline std::filesystem::path gpu_engine_path(const std::filesystem::path& path) {
  return engine_host::path_beside_with_name(path, "gpu");
}

// The count of cores of the fastest efficiency class, when the processor mixes classes.
std::optional<std::uint32_t> fast_core_count_of(const std::vector<std::uint32_t>& classes);
// Computed once per process from this computer.
std::optional<std::uint32_t> fast_core_count();

// Half the physical cores (rounded up, at least 1), no more than the fast cores.
std::uint32_t default_thread_count(std::optional<std::uint64_t> physical_cores,
                                   std::optional<std::uint32_t> fast_cores);

// {"fast_cores","fast_level","gpu","path","priority","threads_default","why"}, the path through the
// chooser.
nlohmann::json engine_description(const EngineBuildChooser& chooser = {});

}  // namespace tavrin::engine_host
