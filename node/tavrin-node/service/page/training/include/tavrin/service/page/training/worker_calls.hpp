#pragma once
// The one-shot calls of the worker package that the training routes make: a recipe checked, a
// checkpoint tried on a file, a text cut by a model's tokenizer. Each blocks its thread for the
// worker's whole life.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"

namespace tavrin::service::page::training {

// The limit of the tokenizer's call, and how often it looks at its worker. Callers other than
// tests keep the defaults.
struct CallLimits {
  std::chrono::milliseconds tokens{180'000};
  std::chrono::milliseconds poll{50};
};

// A recipe file read by the package's checker: "tavrin_train.recipe" "check" <file>. The output
// unread; the error is the start's failure.
Result<jobs::WorkerOutput> recipe_check_call(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& recipe);

// A checkpoint tried on a file: text mode "tavrin_train.try_text" <kind> <checkpoint> <file>,
// vision mode "tavrin_train.try_vision" <checkpoint> <file> "--conf" <conf>.
struct TryText {
  std::string kind;
};
struct TryVision {
  double conf = 0;
};
std::optional<nlohmann::ordered_json> try_call(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& checkpoint,
                                               const std::filesystem::path& file,
                                               const TryText& mode);
std::optional<nlohmann::ordered_json> try_call(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& checkpoint,
                                               const std::filesystem::path& file,
                                               const TryVision& mode);

// How a model's tokenizer cuts `text`: "tavrin_train.tokens" <model>, the text on standard input;
// the last-line answer. A worker still running past `limits.tokens` is killed: no answer.
std::optional<nlohmann::ordered_json> tokens_call(const std::filesystem::path& data_dir,
                                                  std::string_view model, std::string_view text,
                                                  const CallLimits& limits = {});

}  // namespace tavrin::service::page::training
