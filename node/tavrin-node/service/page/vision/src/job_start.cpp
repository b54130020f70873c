// Starting the vision jobs, and the rows of the vision jobs' and the streams' readers.
#include "tavrin/service/page/vision/job_start.hpp"

#include <fmt/format.h>

#include "tavrin/common/time.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::vision {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Starts the worker process of a vision job and supplies the callbacks that turn worker lines into
// the state of a job or a stream. start_vision_job looks for the worker code, takes a place, makes
// the job folder, starts the process and hands everything to jobs::start_job, then returns the
// folder's id. The state begins as "running"; on_line updates it line by line, and at_end settles
// it only if it is still "running", so an outcome already recorded is not overwritten.
jobs::ReaderRow vision_job_reader() {
  jobs::ReaderRow row;
  row.on_line = [](J& s, const jobs::WorkerLine& line) {
    if (line.event == "done") {
      s["state"] = "done";
      s["ended"] = line.now;
      s["result"] = line.value;
    } else if (line.event == "failed") {
      jobs::fail_with_text(s, line.value);
      s["ended"] = line.now;
    } else {
      // Any other event just replaces the previous value, so only the newest progress is kept.
      s["last"] = line.value;
    }
    return true;
  };
  // Only this reader calls a job that ended without its closing line "stopped".
  row.at_end = [](J& s, std::int64_t now) {
    if (!jobs::state_is(s, "running")) return false;
    s["state"] = "stopped";
    s["ended"] = now;
    return true;
  };
  return row;
}

jobs::ReaderRow stream_reader() {
  jobs::ReaderRow row;
  row.takeover = true;
  row.on_line = [](J& s, const jobs::WorkerLine& l) {
    if (l.event == "opened") {
      jobs::copy_members(s, l.value, {"source_fps", "task", "names"});
    } else if (l.event == "tick") {
      jobs::copy_members(s, l.value, {"frames", "fps", "latency_ms", "behind", "seen", "counts"});
    } else if (l.event == "sent") {
      s["send_failed"] = jobs::line_member(l.value, "failed");
    } else if (l.event == "ended") {
      // The closing line does not copy "behind", so that member is not refreshed here as it is by
      // a tick.
      jobs::copy_members(s, l.value, {"frames", "fps", "latency_ms", "seen", "counts"});
      jobs::settle_closed(s, "ended", l.now);
    } else {
      return jobs::failed_line(s, l, true);
    }
    return true;
  };
  row.at_end = [](J& s, std::int64_t now) {
    if (!jobs::state_is(s, "running")) return false;
    // An end that follows a stop request is "stopped"; without the "stopping" mark the same end is
    // a failure and gets a reason.
    if (jobs::is_true(s, "stopping")) {
      s["state"] = "stopped";
    } else {
      s["state"] = "failed";
      s["why"] = "the stream broke off: the worker stopped reading it";
    }
    s["ended"] = now;
    return true;
  };
  return row;
}

fs::path vision_jobs_folder(const fs::path& data_dir) { return data_dir / "vision" / "jobs"; }

Result<std::string> start_vision_job(std::shared_ptr<jobs::RunningJobs> running, VisionJob job) {
  if (!device::find_worker_code())
    return fail(ErrorKind::Unavailable, std::string(jobs::kNotInstalled));
  // The place is taken before the folder is made, so a job refused for want of room leaves no
  // folder behind.
  auto place = running->admit(kVisionJobsMost);
  if (!place) return fail(ErrorKind::Precondition, "four jobs run already: wait for one to end");
  auto folder = jobs::make_job_folder(vision_jobs_folder(job.data_dir), "j-");
  if (!folder) return fail(folder.error().message);
  const fs::path log = folder->path / "worker.log";
  if (job.gate) {
    // An evaluation's worker writes its report into the job folder and reads its gate there.
    (void)jobs::write_json_atomic(folder->path / "gate.json", *job.gate);
    // These arguments must be added before the WorkerStart below is built from job.args.
    job.args.insert(job.args.end(), {"--out", (folder->path / "report").string(), "--gate",
                                     (folder->path / "gate.json").string()});
  }

  jobs::WorkerStart start{
      job.data_dir, job.module, job.args, folder->path, jobs::WorkerInput::StopOnClose, log};
  auto process = jobs::start_worker(start);
  if (!process) {
    // An Unavailable error goes back whole, so the caller still sees its kind; other errors are
    // given as new text.
    if (process.error().is(ErrorKind::Unavailable)) return std::unexpected(process.error());
    return fail("the worker did not start: " + process.error().message);
  }
  // These four keys replace whatever the caller's meta already held under them.
  job.meta["kind"] = job.kind;
  job.meta["set"] = job.set;
  job.meta["state"] = "running";
  job.meta["started"] = now_unix_ms();
  // Process, meta, running list and place are moved from here on and must not be used again; the
  // folder is only read, so its id can still be returned. The designated initializers must keep
  // the order in which StartedJob declares its members.
  jobs::StartedJob started{
      .process = std::move(*process),
      .row = vision_job_reader(),
      .state = std::move(job.meta),
      .state_file = folder->path / "meta.json",
      .list = std::move(running),
      .id = folder->id,
      .place = std::move(place),
      .record = device::WorkerRecord{
          folder->id, log, fmt::format("/vision/v1/jobs/{}/stop", folder->id), job.kind, 0}};
  auto done = jobs::start_job(std::move(started));
  if (!done) return std::unexpected(done.error());
  return folder->id;
}

}  // namespace tavrin::service::page::vision
