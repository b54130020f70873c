#pragma once
// The start of a job that runs a worker, and its stop: the job's folder under an id of its own,
// the worker started and listed, its state written, its reader started; a stop marks the state and
// then closes the worker's input.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_state.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::jobs {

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
  // The kind's row, which the job's reader follows.
  ReaderRow row;
  // The job's state, and its file ("meta.json" of the job folder as a rule).
  nlohmann::ordered_json state;
  std::filesystem::path state_file;
  // The state is written under the job's lock before the reader starts; a starter that wrote it
  // itself, or a kind that keeps none, leaves it to the reader.
  bool write_state = true;
  // Where the worker sits while it runs: listed under `id` (in the place held for it when there is
  // one), else held by its reader. The reader holds the table until it has settled the job.
  std::shared_ptr<RunningJobs> list;
  std::string id;
  std::optional<RunningJobs::Admission> place;
  // The reader takes the worker out of the list as its output ends; a kind whose worker keeps its
  // place until its state is settled takes it out itself, in `at_end`, and the reader leaves it.
  bool reader_takes_worker = true;
  // The services list's record of the worker; its process id is filled in here.
  std::optional<device::WorkerRecord> record;
  // Run by the reader once the job is settled.
  std::function<void()> at_end;
};

// The one start of a job that runs a worker: records the worker, lists it, writes its state, then
// starts its reader, in that order, so that a job list looking between them never sees a state of
// "running" for a job it does not find listed. A worker that gave no output, or whose reader
// cannot start, is killed and taken out of the list again (Failed); `at_end` is not run then, and
// what the starter made for the job is its own to undo.
[[nodiscard]] Result<void> start_job(StartedJob job);

// A job's state file as it reads (null when it does not). When `left` finds that the state's record
// speaks of a worker that `running` does not hold (the node that ran it has stopped since), the
// file is read again under the job's lock and, still so, changed by `settle` and written back: a
// reader settling its job at that moment has the last word.
nlohmann::ordered_json read_settled_state(
    const std::filesystem::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const JobState&), const std::function<void(nlohmann::ordered_json&)>& settle);

// A job's state file as a job list shows it (null when it does not read), written nowhere: when
// `left` finds that the state speaks of a worker that `running` does not hold (it has just ended,
// or the node that ran it has stopped since), the file is read again and, still so, changed by
// `settle`. That second read holds every line of a worker that has just ended, which the first
// may have come too early for.
nlohmann::ordered_json read_listed_state(
    const std::filesystem::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const JobState&), const std::function<void(nlohmann::ordered_json&)>& settle);

// Asks a listed job to stop: "stopping" set in its state file first (when one is given), under the
// job's lock, so that the reader takes the mark over and never writes over it; then its worker's
// input closed. False when the job is not listed.
bool stop_job(RunningJobs& running, std::string_view id,
              const std::optional<std::filesystem::path>& state_file);

}  // namespace tavrin::service::page::jobs
