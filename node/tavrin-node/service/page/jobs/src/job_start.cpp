// Starting and stopping the jobs that run workers.
#include "tavrin/service/page/jobs/job_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tavrin/common/time.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"

namespace tavrin::service::page::jobs {
namespace fs = std::filesystem;

namespace {

// The first of `tries` names (`name_at(0)`, `name_at(1)`, ...) that no folder in `parent` has yet,
// made there exclusively: a clock that goes back meets names already taken, each passed over.
template <class NameAt>
Result<JobFolder> first_free_folder(const fs::path& parent, std::int64_t tries, NameAt name_at) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  for (std::int64_t i = 0; i < tries; ++i) {
    JobFolder folder{name_at(i), {}};
    folder.path = parent / folder.id;
    if (fs::create_directory(folder.path, ec)) return folder;
    if (ec) return fail_os(ec.message(), ec.value());
  }
  return fail(ErrorKind::Capacity, "no free job name");
}

}  // namespace

Result<JobFolder> make_job_folder(const fs::path& parent, std::string_view prefix) {
  const std::int64_t start = now_unix_ms();
  return first_free_folder(parent, 100'000,
                           [&](std::int64_t i) { return fmt::format("{}{}", prefix, start + i); });
}

Result<JobFolder> make_second_job_folder(const fs::path& parent, std::string_view prefix) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t start = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return first_free_folder(parent, 100'000, [&](std::int64_t i) {
    const std::int64_t ns = start + i;
    return fmt::format("{}{}-{:09}", prefix, ns / 1'000'000'000, ns % 1'000'000'000);
  });
}

std::expected<void, Refusal> start_job(StartedJob job,
                                       std::optional<RunningJobs::Admission> place) {
  job.record.pid = static_cast<std::uint32_t>(job.process.pid());
  device::register_worker(job.record);
  JobReading reading;
  reading.kind = job.kind;
  reading.output = job.process.take_output();
  reading.state = job.meta;
  reading.state_file = job.meta_path;
  reading.list = job.list;
  reading.key = job.id;
  {
    // Under the job's lock: a reader of an earlier worker of the same job, ending now, either
    // settles the state before this start writes it or finds the job listed again and leaves it.
    const auto lock = job_lock(job.meta_path);
    std::lock_guard hold(*lock);
    if (job.list) {
      if (place)
        place->enter(job.id, std::move(job.process));
      else
        job.list->insert(job.id, std::move(job.process));
    } else {
      reading.process = std::move(job.process);
    }
    (void)write_json_atomic(job.meta_path, job.meta);
  }
  auto started = start_reader(std::move(reading));
  if (started) return {};
  // Nothing would ever read or settle the job: it goes, and the worker with it.
  std::optional<platform::ChildProcess> process = std::move(started.error().reading.process);
  if (job.list) process = job.list->take(job.id);
  if (process) {
    process->kill();
    process->wait();
  }
  device::end_worker(job.record.pid);
  return std::unexpected(Refusal{500, started.error().error.message});
}

fs::path vision_jobs_folder(const fs::path& data_dir) { return data_dir / "vision" / "jobs"; }

std::expected<std::string, Refusal> start_vision_job(RunningJobs& running, VisionJob job) {
  if (!device::find_worker_code()) return std::unexpected(Refusal{503, std::string(kNotInstalled)});
  auto place = running.admit(kVisionJobsMost);
  if (!place) return std::unexpected(Refusal{409, "four jobs run already: wait for one to end"});
  auto folder = make_job_folder(vision_jobs_folder(job.data_dir), "j-");
  if (!folder) return std::unexpected(Refusal{500, folder.error().message});
  const fs::path log = folder->path / "worker.log";
  if (job.gate) {
    // An evaluation's worker writes its report into the job folder and reads its gate there.
    (void)write_json_atomic(folder->path / "gate.json", *job.gate);
    job.args.insert(job.args.end(), {"--out", (folder->path / "report").string(), "--gate",
                                     (folder->path / "gate.json").string()});
  }

  WorkerStart start{job.data_dir, job.module, job.args, folder->path, WorkerInput::StopOnClose,
                    log};
  auto process = start_worker(start);
  if (!process) {
    const unsigned status = process.error().is(ErrorKind::Unavailable) ? 503 : 500;
    return std::unexpected(
        Refusal{status, status == 503 ? process.error().message
                                      : "the worker did not start: " + process.error().message});
  }
  job.meta["kind"] = job.kind;
  job.meta["set"] = job.set;
  job.meta["state"] = "running";
  job.meta["started"] = now_unix_ms();
  StartedJob started{
      std::move(*process),
      &running,
      folder->id,
      std::move(job.meta),
      folder->path / "meta.json",
      ReaderKind::Vision,
      device::WorkerRecord{folder->id, log, fmt::format("/vision/v1/jobs/{}/stop", folder->id),
                           job.kind, 0}};
  auto done = start_job(std::move(started), std::move(place));
  if (!done) return std::unexpected(done.error());
  return folder->id;
}

nlohmann::ordered_json read_settled_state(
    const fs::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const nlohmann::ordered_json&),
    const std::function<void(nlohmann::ordered_json&)>& settle) {
  nlohmann::ordered_json state = read_json_file(state_file);
  if (!left(state) || running.contains(id)) return state;
  const auto lock = job_lock(state_file);
  std::lock_guard hold(*lock);
  state = read_json_file(state_file);
  if (!left(state) || running.contains(id)) return state;
  settle(state);
  (void)write_json_atomic(state_file, state);
  return state;
}

bool stop_job(RunningJobs& running, std::string_view id,
              const std::optional<fs::path>& state_file) {
  if (!running.contains(id)) return false;
  if (state_file) {
    const auto lock = job_lock(*state_file);
    std::lock_guard hold(*lock);
    nlohmann::ordered_json state = read_json_file(*state_file);
    if (state.is_object()) {
      state["stopping"] = true;
      (void)write_json_atomic(*state_file, state);
    }
  }
  return running.close_input(id);
}

}  // namespace tavrin::service::page::jobs
