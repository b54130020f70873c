// Starting a batch job's worker.
#include "tavrin/service/page/batch/batch_start.hpp"

#include <fmt/format.h>

#include "tavrin/device/host.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::batch {
using J = nlohmann::ordered_json;

namespace {

// A missing key, a value of another type and a meta that is no object all read as the empty text,
// so a damaged record gives empty arguments instead of a throw.
std::string meta_text(const J& meta, const char* key) {
  if (!meta.is_object()) return {};
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The row holds two steps over the job's state object: `on_line` applies each event the worker
// reports, and `at_end` settles a job whose output ended with no closing event.
jobs::ReaderRow batch_reader() {
  jobs::ReaderRow row;
  row.takeover = true;
  row.on_line = [](J& s, const jobs::WorkerLine& l) {
    const J& line = l.value;
    if (l.event == "started") {
      // The total comes under "items" but is kept as "of", so a line with "items" 10 leaves "of"
      // at 10.
      s["of"] = jobs::line_member(line, "items");
      jobs::copy_members(s, line, {"answered", "failed"});
    } else if (l.event == "waiting") {
      s["state"] = "waiting";
      jobs::copy_members(s, line, {"until"});
    } else if (l.event == "item") {
      s["state"] = "running";
      // An item after a night's wait shows that the wait is over, so the time waited for must not
      // stay in the record.
      s["until"] = nullptr;
      jobs::copy_members(s, line, {"answered", "failed"});
    } else if (l.event == "done") {
      // A stop may be told by the worker's own line or by the mark in the state. A job marked
      // "stopping" ends as "stopped" even when its closing line doesn't say so.
      s["state"] =
          jobs::is_true(line, "stopped") || jobs::is_true(s, "stopping") ? "stopped" : "done";
      jobs::copy_members(s, line, {"answered", "failed"});
      s["ended"] = l.now;
      s["until"] = nullptr;
    } else {
      return jobs::failed_line(s, l, true);
    }
    return true;
  };
  row.at_end = [](J& s, std::int64_t now) {
    // After a "done" event the state is no longer one of these two, so the end of the output
    // leaves the recorded result and its time alone.
    if (!jobs::state_is(s, "running") && !jobs::state_is(s, "waiting")) return false;
    s["state"] = "stopped";
    s["why"] = "the worker stopped before it finished: resume it to go on";
    s["ended"] = now;
    return true;
  };
  return row;
}

std::vector<std::string> batch_worker_args(const J& meta, bool failed) {
  // These five words are there for any meta: an absent path leaves an empty word in its place, and
  // the words after it don't shift.
  std::vector<std::string> args{"run", meta_text(meta, "requests"), meta_text(meta, "result"),
                                "--api", meta_text(meta, "api")};
  if (const std::string model = meta_text(meta, "model"); !model.empty()) {
    args.emplace_back("--model");
    args.push_back(model);
  }
  if (meta.is_object()) {
    const auto night = meta.find("night");
    // The type is checked before the value is taken, since get<bool> throws on anything but a
    // boolean. The text "true" therefore doesn't ask for the night.
    if (night != meta.end() && night->is_boolean() && night->get<bool>())
      args.emplace_back("--night");
  }
  if (failed) args.emplace_back("--failed");
  return args;
}

std::optional<std::string> start_batch_worker(std::shared_ptr<jobs::RunningJobs> running,
                                              BatchStart start) {
  if (!device::find_worker_code()) return std::string(jobs::kNotInstalled);
  const std::filesystem::path log = start.folder / "worker.log";
  jobs::WorkerStart worker{start.data_dir,
                           "batch",
                           batch_worker_args(start.meta, start.failed),
                           start.folder,
                           jobs::WorkerInput::StopOnClose,
                           log,
                           true};
  // The worker is started before the meta is changed, so a start that fails here returns with the
  // job's new state neither made nor handed on.
  auto process = jobs::start_worker(worker);
  if (!process) {
    if (process.error().is(ErrorKind::Unavailable)) return process.error().message;
    return "the worker did not start: " + process.error().message;
  }
  // Setting a key throws on a text, a number or an array, so a meta of such a kind gives way to an
  // empty object.
  if (!start.meta.is_object()) start.meta = J::object();
  start.meta["state"] = "running";
  start.meta["why"] = nullptr;
  start.meta["ended"] = nullptr;
  // A mark left from an earlier stop would make the reader record this run's "done" as "stopped".
  start.meta["stopping"] = nullptr;
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = batch_reader(),
      .state = std::move(start.meta),
      .state_file = start.folder / "meta.json",
      .list = std::move(running),
      .id = start.id,
      .record = device::WorkerRecord{start.id, log, fmt::format("/batch/v1/jobs/{}/stop", start.id),
                                     "batch", 0}};
  if (auto started = jobs::start_job(std::move(job)); !started) return started.error().message;
  return std::nullopt;
}

}  // namespace tavrin::service::page::batch
