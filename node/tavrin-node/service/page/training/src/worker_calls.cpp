// The training routes' worker calls.
#include "tavrin/service/page/training/worker_calls.hpp"

#include <fmt/format.h>

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Turns the training routes' questions into worker calls, each naming a module and laying out its
// arguments in order. The recipe check returns the output itself as a Result, while the tries and
// tokens_call have last_line_answer read the output and return an optional JSON value.
Result<jobs::WorkerOutput> recipe_check_call(const fs::path& data_dir, const fs::path& recipe) {
  return jobs::call_output(
      {.data_dir = data_dir, .module = "recipe", .args = {"check", recipe.string()}});
}

std::optional<Json> try_call(const fs::path& data_dir, const fs::path& checkpoint,
                             const fs::path& file, const TryText& mode) {
  // The kind comes first here, while the vision overload has no kind and passes its threshold as
  // "--conf".
  return jobs::call_answer({.data_dir = data_dir,
                            .module = "try_text",
                            .args = {mode.kind, checkpoint.string(), file.string()}},
                           jobs::last_line_answer);
}

std::optional<Json> try_call(const fs::path& data_dir, const fs::path& checkpoint,
                             const fs::path& file, const TryVision& mode) {
  // The shortest text that reads back as the same number: "0.05", "0.5", "0".
  return jobs::call_answer(
      {.data_dir = data_dir,
       .module = "try_vision",
       .args = {checkpoint.string(), file.string(), "--conf", fmt::format("{}", mode.conf)}},
      jobs::last_line_answer);
}

std::optional<Json> tokens_call(const fs::path& data_dir, std::string_view model,
                                std::string_view text, const CallLimits& limits) {
  // The text travels as the worker's input and not as an argument, so the system's limit on
  // command-line length does not apply to it. Only this call passes its own limit and poll
  // interval.
  return jobs::call_answer({.data_dir = data_dir,
                            .module = "tokens",
                            .args = {std::string(model)},
                            .input = std::string(text),
                            .limit = limits.tokens,
                            .poll = limits.poll},
                           jobs::last_line_answer);
}

}  // namespace tavrin::service::page::training
