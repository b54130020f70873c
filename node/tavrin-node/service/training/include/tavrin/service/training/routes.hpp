#pragma once
// The routes under /training/v1 that this device's own page calls: the recipes listed and kept,
// the tokenizer try, and the training environment's routes (environment_routes.hpp). Every route
// answers only this computer (403 with an empty body otherwise); work that reads files or waits for
// a worker runs on the blocking runner.
#include <filesystem>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/jobs/environment.hpp"
#include "tavrin/jobs/python_env.hpp"
#include "tavrin/jobs/worker_calls.hpp"

namespace tavrin::service::training {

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
  jobs::CallLimits limits{};
  // Where a making of the training environment fetches from, and the bounds of its report.
  jobs::EnvironmentSources sources{};
  jobs::CheckLimits check_limits{};
};

api::Router training_routes(TrainingHandles handles);

}  // namespace tavrin::service::training
