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

Result<void> start_job(StartedJob job) {
  const auto pid = static_cast<std::uint32_t>(job.process.pid());
  JobReading reading;
  reading.row = std::move(job.row);
  reading.output = job.process.take_output();
  if (!reading.output.is_open()) {
    job.process.kill();
    job.process.wait();
    return fail("the worker gave no output");
  }
  if (job.record) {
    job.record->pid = pid;
    device::register_worker(*job.record);
  }
  reading.state = job.state;
  reading.state_file = job.state_file;
  if (job.reader_takes_worker) reading.list = job.list;
  reading.key = job.id;
  reading.at_end = std::move(job.at_end);
  {
    // Under the job's lock: a reader of an earlier worker of the same job, ending now, either
    // settles the state before this start writes it or finds the job listed again and leaves it.
    const auto lock = job_lock(job.state_file);
    std::lock_guard hold(*lock);
    if (job.list) {
      if (job.place)
        job.place->enter(job.id, std::move(job.process));
      else
        job.list->insert(job.id, std::move(job.process));
    } else {
      reading.process = std::move(job.process);
    }
    if (job.write_state) (void)write_json_atomic(job.state_file, job.state);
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
  if (job.record) device::end_worker(pid);
  return fail(started.error().error.message);
}

namespace {

// Whether the state read speaks, as `left` judges it, of a worker that `running` does not hold.
// Only an object is settled: the record reads an array of its values too.
bool worker_gone(const StateFile& read, const RunningJobs& running, std::string_view id,
                 bool (*left)(const JobState&)) {
  return read.value.is_object() && read.state && left(*read.state) && !running.contains(id);
}

}  // namespace

nlohmann::ordered_json read_listed_state(
    const fs::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const JobState&), const std::function<void(nlohmann::ordered_json&)>& settle) {
  StateFile read = read_state_file(state_file);
  if (!worker_gone(read, running, id, left)) return std::move(read.value);
  // The first read may have come before the reader's last writes: the reader writes what each
  // line said and only then takes the worker out of the list, so a read made once the worker is
  // found gone holds every line.
  read = read_state_file(state_file);
  if (worker_gone(read, running, id, left)) settle(read.value);
  return std::move(read.value);
}

nlohmann::ordered_json read_settled_state(
    const fs::path& state_file, const RunningJobs& running, std::string_view id,
    bool (*left)(const JobState&), const std::function<void(nlohmann::ordered_json&)>& settle) {
  const auto gone = [&](const StateFile& read) { return worker_gone(read, running, id, left); };
  StateFile read = read_state_file(state_file);
  if (!gone(read)) return std::move(read.value);
  const auto lock = job_lock(state_file);
  std::lock_guard hold(*lock);
  read = read_state_file(state_file);
  if (!gone(read)) return std::move(read.value);
  settle(read.value);
  (void)write_json_atomic(state_file, read.value);
  return std::move(read.value);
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
