#pragma once
// One-shot calls of the worker package: one worker for one question, its answer read from its
// standard output once it has ended. Each call blocks its thread for the worker's whole life, so a
// route runs it on its page runner and awaits it. The worker runs in the data folder, its
// standard error is discarded, and its exit status never decides the answer: a worker that prints
// an answer and fails has answered, one that succeeds silently has not.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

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

// A call of one worker: the module and its arguments, what it is fed on standard input, and how
// long it may run (without a limit it may run however long it runs; a worker past its limit is
// killed with every process below it, `poll` being how often it is looked at).
struct WorkerCall {
  std::filesystem::path data_dir;
  std::string module;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds poll{50};
  WorkerExtras extras;
};

// How a call's worker ran: what it printed, and what went wrong on the way.
struct CallRun {
  WorkerOutput output;
  std::error_code read_error;
  std::error_code input_error;
  bool timed_out = false;
};

// Starts the worker and runs it to its end (or its limit); the error is the start's failure.
// Blocking.
[[nodiscard]] Result<CallRun> call_worker(const WorkerCall& call);

// The call's output as it stands, the start's failure or ErrorKind::TimedOut for a worker past
// its limit (killed then) as the error; the output itself unread.
[[nodiscard]] Result<WorkerOutput> call_output(const WorkerCall& call);

// The call read by `rule`; none when the worker did not start, its output could not be read, it
// ran past its limit or printed no answer by the rule.
std::optional<nlohmann::ordered_json> call_answer(
    const WorkerCall& call, std::optional<nlohmann::ordered_json> (*rule)(const WorkerOutput&));

// A module and its arguments fed `input` on standard input; the last-line answer (none when the
// input could not be written either).
std::optional<nlohmann::ordered_json> input_call(const std::filesystem::path& data_dir,
                                                 std::string_view module,
                                                 std::vector<std::string> args,
                                                 std::string_view input);

// The arguments exactly as given, "-m" and the module among them; the last-line answer.
std::optional<nlohmann::ordered_json> worker_args_call(const std::filesystem::path& data_dir,
                                                       std::vector<std::string> args);

}  // namespace tavrin::service::page::jobs
