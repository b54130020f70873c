// Starting a batch job's worker.
#include "tavrin/service/page/jobs/batch_start.hpp"

#include <fmt/format.h>

#include "tavrin/device/host.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::jobs {
using J = nlohmann::ordered_json;

namespace {

// A missing key, a value that is no string and a meta that is no object all read as "", so the
// callers need no checks of their own.
std::string text_of(const J& meta, const char* key) {
  if (!meta.is_object()) return {};
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Made on first use and never destroyed, so that a pointer to it stays valid while the process
// exits, when detached reader threads may still run.
RunningJobs& running_batch_jobs() {
  static auto* running = new RunningJobs();
  return *running;
}

// The two paths are positional, so a missing one stays in as an empty argument and does not shift
// the rest. With requests "a", result "b", api "u", no model, night true and `failed` set: run a b
// --api u --night --failed.
std::vector<std::string> batch_worker_args(const J& meta, bool failed) {
  std::vector<std::string> args{"run", text_of(meta, "requests"), text_of(meta, "result"), "--api",
                                text_of(meta, "api")};
  if (const std::string model = text_of(meta, "model"); !model.empty()) {
    args.emplace_back("--model");
    args.push_back(model);
  }
  if (meta.is_object()) {
    const auto night = meta.find("night");
    if (night != meta.end() && night->is_boolean() && night->get<bool>())
      args.emplace_back("--night");
  }
  if (failed) args.emplace_back("--failed");
  return args;
}

// Gives none once the worker runs and its reader has the job, else the text of what went wrong.
// `start` is a copy, so a failed start changes nothing of the caller's meta.
std::optional<std::string> start_batch_worker(RunningJobs& running, BatchStart start) {
  if (!device::find_worker_code()) return std::string(kNotInstalled);
  const std::filesystem::path log = start.folder / "worker.log";
  // The input pipe is what `RunningJobs::close_input` closes to ask for a stop, and the log is
  // appended to, so a job started again keeps its earlier lines.
  WorkerStart worker{start.data_dir,
                     "batch",
                     batch_worker_args(start.meta, start.failed),
                     start.folder,
                     WorkerInput::StopOnClose,
                     log,
                     true};
  auto process = start_worker(worker);
  if (!process) {
    // This message is a whole sentence for the reader already; the others are the system's text
    // and need the words before it.
    if (process.error().is(ErrorKind::Unavailable)) return process.error().message;
    return "the worker did not start: " + process.error().message;
  }
  if (!start.meta.is_object()) start.meta = J::object();
  // Set only after the arguments were built from the meta and the process started. The nulls clear
  // what an earlier run left: a "stopping" still true would make `settle_closed` end this run as
  // "stopped".
  start.meta["state"] = "running";
  start.meta["why"] = nullptr;
  start.meta["ended"] = nullptr;
  start.meta["stopping"] = nullptr;
  StartedJob job{std::move(*process),
                 &running,
                 start.id,
                 std::move(start.meta),
                 start.folder / "meta.json",
                 ReaderKind::Batch,
                 device::WorkerRecord{start.id, log,
                                      fmt::format("/batch/v1/jobs/{}/stop", start.id), "batch", 0}};
  if (auto started = start_job(std::move(job), std::nullopt); !started)
    return started.error().message;
  return std::nullopt;
}

}  // namespace tavrin::service::page::jobs
