#pragma once
// One-shot calls of the worker package: one worker for one question, its answer read from its
// standard output once it has ended. Each call blocks its thread for the worker's whole life, so a
// route runs it on its blocking runner and awaits it. The worker runs in the data folder, its
// standard error is discarded, and its exit status never decides the answer: a worker that prints
// an answer and fails has answered, one that succeeds silently has not.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::jobs {

// The most of a worker's output that a call holds: an answer is small, and a worker that prints
// more is read to its end (so that it never blocks on a full pipe) with the rest dropped.
inline constexpr std::size_t kCallOutputMost = 16u << 20;

// What a call read of its worker.
struct WorkerOutput {
  std::string bytes;  // at most `kCallOutputMost`
  bool cut = false;   // the worker printed more than that, so the output is not whole
  int status = 0;     // the exit status; 128 + the signal for a worker that a signal ended
};

// The two ways an output is read as an answer. Whole: exactly one JSON value with nothing but
// white space around it. Last line: the output as UTF-8 text (invalid bytes replaced), trimmed,
// and its last line one JSON value, so that progress lines may come first. A cut output is no
// answer by either rule.
std::optional<nlohmann::ordered_json> whole_output_answer(const WorkerOutput& output);
std::optional<nlohmann::ordered_json> last_line_answer(const WorkerOutput& output);

// The limits of the calls that have one, and how often a limited call looks at its worker.
// Callers other than tests keep the defaults.
struct CallLimits {
  std::chrono::milliseconds tokens{180'000};
  std::chrono::milliseconds helper{600'000};
  // A person's file read into a test set: a large one is read in well under this.
  std::chrono::milliseconds load{600'000};
  std::chrono::milliseconds poll{50};
};

// A sample of a data set's version: "tavrin_train.data" "sample" <set> <set>/v<version> "--kind"
// <kind>; the whole-output answer, null when there is none.
nlohmann::ordered_json sample_call(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& dataset, std::uint64_t version,
                                   std::string_view kind);

// A version laid out as a folder: the laid folder emptied first, then "tavrin_train.data"
// "restore" <set> <version folder> <laid folder>; on "restored" the marker ".whole" is written in
// it and its path given, else the answer's "text" (when a string) or "the version was not laid
// out". The caller holds its claim on the laid folder across the call.
std::expected<std::filesystem::path, std::string> restore_call(
    const std::filesystem::path& data_dir, const std::filesystem::path& dataset,
    const std::filesystem::path& version_folder, const std::filesystem::path& laid);

// A new test set's file read into its set.jsonl: "tavrin_train.evaluate" "load" <file> <set
// file>; the whole-output answer, null when there is none. A worker still running past
// `limits.load` is killed: no answer.
nlohmann::ordered_json test_set_load_call(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& file,
                                          const std::filesystem::path& set_file,
                                          const CallLimits& limits = {});

// A recipe file read by the package's checker: "tavrin_train.recipe" "check" <file>. The output
// unread; the error is the start's failure.
Result<WorkerOutput> recipe_check_call(const std::filesystem::path& data_dir,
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

// A module and its arguments fed `input` on standard input; the last-line answer.
std::optional<nlohmann::ordered_json> input_call(const std::filesystem::path& data_dir,
                                                 std::string_view module,
                                                 std::vector<std::string> args,
                                                 std::string_view input);

// How a model's tokenizer cuts `text`: "tavrin_train.tokens" <model>, the text on standard input;
// the last-line answer. A worker still running past `limits.tokens` is killed: no answer.
std::optional<nlohmann::ordered_json> tokens_call(const std::filesystem::path& data_dir,
                                                  std::string_view model, std::string_view text,
                                                  const CallLimits& limits = {});

// A knowledge set searched: "tavrin_train.knowledge" "search" <index> <question> "--k" <k>, the
// question one argument as it is. The output unread; the error is the start's failure, or
// ErrorKind::TimedOut for a worker still running past `limit` (killed then). Without a limit the
// call waits for the worker however long it runs.
Result<WorkerOutput> knowledge_search_call(
    const std::filesystem::path& data_dir, const std::filesystem::path& index,
    std::string_view question, std::uint64_t k,
    std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// The assistant's question: "tavrin_train.helper" "ask", `body` on standard input, its key and
// settings only in the worker's environment.
struct HelperAsk {
  std::string key;    // ANTHROPIC_API_KEY
  std::string mode;   // TAVRIN_HELPER_MODE: "advise" or "ask"
  std::string api;    // TAVRIN_API: the node's local address, empty when none
  std::string tools;  // TAVRIN_HELPER_TOOLS: the helper's tools file
  std::string body;
};
// The whole-output answer, or the message the route answers with.
std::expected<nlohmann::ordered_json, std::string> helper_ask_call(
    const std::filesystem::path& data_dir, const HelperAsk& ask, const CallLimits& limits = {});

// The arguments exactly as given, "-m" and the module among them; the last-line answer.
std::optional<nlohmann::ordered_json> worker_args_call(const std::filesystem::path& data_dir,
                                                       std::vector<std::string> args);

}  // namespace tavrin::service::page::jobs
