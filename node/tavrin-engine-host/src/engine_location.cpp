// Where the engine program lies, the processor facts behind its choice, and their description.
#include "tavrin/engine_host/engine_location.hpp"

#include <mutex>

#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::engine_host {
namespace fs = std::filesystem;
namespace {

// The last recorded choice, empty until the first record. The lock guards it, and the functions
// below hold it while they read or write.
struct ChoiceState {
  std::mutex lock;
  std::optional<EngineChoice> choice;
};
// The local static is built on first use, so a call made during the start of another source file
// still finds it ready.
ChoiceState& state() {
  static ChoiceState s;
  return s;
}

}  // namespace

// A time of 0 means not stamped and becomes the present time; another value is kept. A later
// record replaces the earlier one.
void record_engine_choice(EngineChoice choice) {
  std::lock_guard g(state().lock);
  if (choice.chosen_unix_ms == 0) choice.chosen_unix_ms = now_unix_ms();
  state().choice = std::move(choice);
}

std::string recorded_engine_choice_reason() {
  std::lock_guard g(state().lock);
  return state().choice ? state().choice->reason : std::string();
}

bool recorded_engine_choice_is_gpu() {
  std::lock_guard g(state().lock);
  return state().choice && state().choice->gpu;
}

// Tries the environment variable, then the program's own folder, then the build folder. If none
// has the engine, the path beside the program is returned although no file is there.
fs::path engine_base_path() {
  // A set variable wins without a check that the file exists.
  if (const char* v = std::getenv("TAVRIN_ENGINE"); v != nullptr) return fs::path(v);
  auto self = platform::executable_path();
  if (!self || !self->has_parent_path()) return fs::path(kEngineFileName);
  fs::path beside = self->parent_path() / kEngineFileName;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  // Run from a build folder, the program lies in <build>/node/tavrin-node and the engine in
  // <build>/engine/bin.
  const fs::path build = self->parent_path().parent_path().parent_path();
  // For /b/node/tavrin-node/prog, build is /b and the engine is sought in /b/engine/bin. Both
  // folder names must match, so a program installed elsewhere does not search unrelated folders.
  if (self->parent_path().filename() == "tavrin-node" &&
      self->parent_path().parent_path().filename() == "node") {
    fs::path built = build / "engine" / "bin" / kEngineFileName;
    if (fs::exists(built, ec)) return built;
  }
  return beside;
}

fs::path engine_executable_path(const EngineBuildChooser& chooser) {
  fs::path base = engine_base_path();
  return chooser ? chooser(base) : base;
}

// Counts the cores of the highest class: {0, 0, 1, 1, 1} gives 3. Equal classes, as {1, 1}, give
// nothing, because no core is then faster than another.
std::optional<std::uint32_t> fast_core_count_of(const std::vector<std::uint32_t>& classes) {
  if (classes.empty()) return std::nullopt;
  std::uint32_t top = 0;
  for (auto c : classes) top = std::max(top, c);
  std::uint64_t n = 0;
  for (auto c : classes) n += c == top ? 1 : 0;
  if (n == classes.size() || n > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> fast_core_count() {
  static const std::optional<std::uint32_t> count =
      fast_core_count_of(platform::core_efficiency_classes());
  return count;
}

// Half the physical cores, rounded up, but no more than the fast ones: 7 cores give 4, and with 2
// fast cores 2. The result is at least 1.
std::uint32_t default_thread_count(std::optional<std::uint64_t> physical_cores,
                                   std::optional<std::uint32_t> fast_cores) {
  // An unknown count, or one beyond 32 bits, is taken as one core, which keeps the cast below
  // exact.
  std::uint64_t cores = physical_cores && *physical_cores <= 0xffffffffu ? *physical_cores : 1;
  if (cores == 0) cores = 1;
  auto half = static_cast<std::uint32_t>((cores + 1) / 2);
  if (fast_cores) return std::min(half, std::max<std::uint32_t>(*fast_cores, 1));
  return half;
}

nlohmann::json engine_description(const EngineBuildChooser& chooser) {
  // The path comes first, because a chooser that records its choice must have done so before "gpu"
  // and "why" are read.
  fs::path path = engine_executable_path(chooser);
  nlohmann::json d = nlohmann::json::object();
  auto fast = fast_core_count();
  d["fast_cores"] = fast ? nlohmann::json(*fast) : nlohmann::json(nullptr);
  d["fast_level"] = engine_host::cpu_has_engine_features();
  d["gpu"] = recorded_engine_choice_is_gpu();
  d["path"] = path.string();
  const char* pr = std::getenv("TAVRIN_PRIORITY");
  // An unset, empty or badly encoded value reads as "low"; the JSON library throws when it writes
  // out a string that is not UTF-8.
  d["priority"] =
      (pr != nullptr && *pr != '\0' && is_valid_utf8(pr)) ? std::string(pr) : std::string("low");
  d["threads_default"] = default_thread_count(platform::physical_cores(), fast);
  d["why"] = recorded_engine_choice_reason();
  return d;
}

}  // namespace tavrin::engine_host
