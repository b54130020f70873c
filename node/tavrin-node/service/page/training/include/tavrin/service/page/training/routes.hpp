#pragma once
// The routes under /training/v1 that this device's own page calls: the recipes listed and kept,
// the tokenizer try, the training environment's routes (environment_routes.hpp), the runs'
// routes (run_routes.hpp) and the licence of a base model on the hub (license_route.hpp). Every
// route answers only this computer (403 with an empty body otherwise); work that reads files or
// waits for a worker runs on the blocking runner.
#include <chrono>
#include <filesystem>
#include <string>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/training/environment.hpp"
#include "tavrin/service/page/training/license_route.hpp"
#include "tavrin/service/page/training/python_env.hpp"
#include "tavrin/service/page/training/run_command.hpp"
#include "tavrin/service/page/training/worker_calls.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kRecipeSize = "a recipe is some text, at most 64 KiB";
inline constexpr std::string_view kAlphabetSilent =
    "the alphabet did not answer: the model may still be downloading";
// A model's name reaches the worker as an argument: bounded, and never read as an option.
inline constexpr std::size_t kBaseMost = 300;
// What of a text the tokenizer try hands the worker.
inline constexpr std::size_t kCutCharactersMost = 20'000;

struct TrainingHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
  CallLimits limits{};
  // Where a making of the training environment fetches from, and the bounds of its report.
  EnvironmentSources sources{};
  CheckLimits check_limits{};
  // How long a new run waits for the GPU count, and the hub whose model API the licence lookup
  // asks.
  std::chrono::milliseconds gpu_limit = kGpuCountLimit;
  HubSettings hub = HubSettings::from_environment();
};

// Puts the runs that waited when the node last stopped back in line (when the worker package is
// here) and gives the routes.
api::Router training_routes(TrainingHandles handles);

}  // namespace tavrin::service::page::training
