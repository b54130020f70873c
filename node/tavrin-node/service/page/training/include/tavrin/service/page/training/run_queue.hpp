#pragma once
// Training runs: one recipe trained on one dataset folder by the worker package, one run at a
// time. A run is made in its folder (<data>/training/runs/<id>: recipe.toml, run.json, out/,
// worker.log), then started at once when nothing runs or waits, else it waits in the queue with
// waiting.json beside it, which brings it back into the queue when the node starts again. The
// worker's JSON lines go to the run's events.jsonl; when its output ends the next run starts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kWorkerDidNotStart = "the worker did not start: ";
inline constexpr std::string_view kNotPutBack =
    "it waited when the agent stopped, and could not be put back in the line";
inline constexpr std::string_view kStoppedBeforeTurn = "stopped before its turn came";

// What a new run is made of (the body of POST /training/v1/runs).
struct RunStart {
  std::string recipe;
  std::string data;
  std::optional<std::string> base;
  std::uint32_t measure = 0;
  std::string project;
  std::string dataset;
};

// run.json of a new run: "base", "data" as given, "dataset" kept to ASCII letters, digits, '@'
// and '-' (60 at most), "project" to ASCII letters, digits and '-' (40 at most).
nlohmann::ordered_json run_record(const RunStart& start);

// A new run's id: "run-<seconds>-<nanoseconds, 9 digits>-<counter of this process>".
std::string new_run_id();

// {"code", "event": "failed", "text"} appended to the run's events.jsonl; a failure to write is
// dropped.
void append_run_failure(const std::filesystem::path& run, std::string_view code,
                        std::string_view text);

// The reader of a run's worker: every JSON line it prints appended to `events` (the run's
// events.jsonl) as it came; nothing is read when the file cannot be opened.
jobs::ReaderRow training_reader(const std::filesystem::path& events);

// The queue of waiting runs and the table of the running one, each behind its own lock (the
// queue's first when both are taken). Every start happens under the queue's lock, so that at most
// one run runs. Made shared: the reader of a run's output starts the next run when it ends.
class RunQueue : public std::enable_shared_from_this<RunQueue> {
 public:
  // `gpu_limit` bounds the GPU count that a recipe asking for GPUs waits for.
  RunQueue(std::filesystem::path data_dir, std::chrono::milliseconds gpu_limit);
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Makes the run's folder and files, then starts it or puts it at the back of the queue; its id,
  // or the error (what was written stays).
  [[nodiscard]] Result<std::string> create_run(const RunStart& start);
  // The runs whose waiting.json is still there, back at the end of the queue in id order; a run
  // that cannot be put back gets its "run.crashed" line. Then the front starts, when nothing runs.
  void restore_waiting_runs();
  // Starts the front run when none runs; one that does not start gets its "run.crashed" line and
  // the next is tried.
  void start_next_run();

  // The place of a waiting run, counted from 1 at the front.
  std::optional<std::size_t> place(std::string_view id) const;
  // Moves a waiting run to the front; false when it does not wait.
  bool move_first(std::string_view id);
  // Takes a waiting run out of the queue for good: its waiting.json goes and its events get a
  // "run.stopped" line; false when it does not wait.
  bool stop_waiting(std::string_view id);
  bool is_running(std::string_view id) const;
  // Closes the running worker's input, which asks it to end; false when the run does not run.
  bool close_input(std::string_view id);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  struct QueuedRun {
    std::string id;
    std::filesystem::path folder;
    jobs::WorkerStart start;
  };
  Result<jobs::WorkerStart> training_command(const std::filesystem::path& folder,
                                             const std::string& data, std::uint32_t measure,
                                             const std::optional<std::string>& base) const;
  // Under the queue's lock.
  Result<void> launch_run(QueuedRun& run);
  void start_front();

  std::filesystem::path data_dir_;
  std::chrono::milliseconds gpu_limit_;
  mutable std::mutex queue_mutex_;
  std::deque<QueuedRun> queue_;
  jobs::RunningJobs workers_;
};

}  // namespace tavrin::service::page::training
