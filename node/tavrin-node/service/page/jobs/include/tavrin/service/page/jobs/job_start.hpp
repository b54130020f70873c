#pragma once
// The start of a job that runs a worker, and its stop: the job's folder under an id of its own,
// the worker started and listed, its state written, its reader started; a stop marks the state and
// then closes the worker's input.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::jobs {

// A refused start: the status and message that the route answers with.
struct Refusal {
  unsigned status = 500;
  std::string message;
};

struct JobFolder {
  std::string id;
  std::filesystem::path path;
};
// A new folder in `parent` (made when missing) named `prefix` followed by the time in Unix
// milliseconds; the folder is made only when no other has that name, and a taken name takes the
// next millisecond, so two starts in one millisecond get two folders.
[[nodiscard]] Result<JobFolder> make_job_folder(const std::filesystem::path& parent,
                                                std::string_view prefix);
// The same named `prefix`, the clock's whole seconds since 1970, "-" and its nanoseconds in nine
// digits (0 and 0 before 1970); a taken name takes the next nanosecond.
[[nodiscard]] Result<JobFolder> make_second_job_folder(const std::filesystem::path& parent,
                                                       std::string_view prefix);

// A started worker, handed to `start_job`.
struct StartedJob {
  platform::ChildProcess process;
  RunningJobs* list = nullptr;
  std::string id;
  // The state written before the reader starts; "meta.json" of the job folder as a rule.
  nlohmann::ordered_json meta;
  std::filesystem::path meta_path;
  ReaderKind kind = ReaderKind::Vision;
  // The worker list's record; its process id is filled in here.
  device::WorkerRecord record;
};

// Records the worker, lists it, writes its state, then starts its reader, in that order: a job
// list looking between them never sees a state of "running" for a job it does not find listed.
// When the reader cannot start, the worker is killed and taken out of the list (500).
[[nodiscard]] std::expected<void, Refusal> start_job(StartedJob job,
                                                     std::optional<RunningJobs::Admission> place);

// The vision jobs' limit: at most four run at once.
inline constexpr std::size_t kVisionJobsMost = 4;

struct VisionJob {
  std::filesystem::path data_dir;
  std::string kind;  // "gather", "autolabel" or "evaluate"
  std::string set;
  std::string module;  // "gather", "autolabel", "vision_eval"
  std::vector<std::string> args;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();  // the kind's own keys
  // Evaluations only: the gate, written to the job's "gate.json"; the worker's arguments then end
  // with "--out" <job folder>/report and "--gate" <job folder>/gate.json.
  std::optional<nlohmann::ordered_json> gate;
};
// <data>/vision/jobs
std::filesystem::path vision_jobs_folder(const std::filesystem::path& data_dir);
// Starts a vision job; its id, or the refusal (503 no package, 409 four run already, 500).
[[nodiscard]] std::expected<std::string, Refusal> start_vision_job(RunningJobs& running,
                                                                   VisionJob job);

// A job's state file as it reads (null when it does not). When `left` finds that the state speaks
// of a worker that `running` does not hold (the node that ran it has stopped since), the file is
// read again under the job's lock and, still so, changed by `settle` and written back: a reader
// settling its job at that moment has the last word.
nlohmann::ordered_json read_settled_state(
    const std::filesystem::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const nlohmann::ordered_json&),
    const std::function<void(nlohmann::ordered_json&)>& settle);

// Asks a listed job to stop: "stopping" set in its state file first (when one is given), under the
// job's lock, so that the reader takes the mark over and never writes over it; then its worker's
// input closed. False when the job is not listed.
bool stop_job(RunningJobs& running, std::string_view id,
              const std::optional<std::filesystem::path>& state_file);

}  // namespace tavrin::service::page::jobs
