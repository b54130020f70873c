// Training runs made, queued, started one at a time, and put back in line at the node's start.
#include "tavrin/service/page/training/run_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/training/run_command.hpp"
#include "tavrin/service/page/training/run_folder.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Other characters are dropped, not replaced, and the result ends at the limit: with "@-" also
// kept, "my set@2" gives "myset@2".
std::string kept_characters(std::string_view text, std::string_view also, std::size_t most) {
  std::string out;
  for (const char c : text) {
    if (out.size() == most) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    also.find(c) != std::string_view::npos;
    if (ok) out.push_back(c);
  }
  return out;
}

void drop_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Result<void> make_empty(const fs::path& path) {
  auto file =
      platform::File::open(path, platform::FileAccess::Write, platform::FileCreation::Truncate);
  if (!file) return fail_os(fmt::format("{}: {}", path.string(), file.error().message), 0);
  return {};
}

}  // namespace

// restore_waiting_runs reads data and base back from this record, and run_summary reads dataset
// and project, so a key changed here must change there too.
Json run_record(const RunStart& start) {
  Json record;
  record["base"] = start.base ? Json(*start.base) : Json(nullptr);
  record["data"] = start.data;
  record["dataset"] = kept_characters(start.dataset, "@-", 60);
  record["project"] = kept_characters(start.project, "-", 40);
  return record;
}

// The nanoseconds are padded to nine digits so that ids sort by time as text, which
// restore_waiting_runs and run_summaries rely on: 1700000000 s and 5 ns give
// run-1700000000-000000005-0. The counter tells apart ids made at the same clock reading. Only
// letters, digits and "-" occur, as is_valid_run_id asks.
std::string new_run_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return fmt::format("run-{}-{:09}-{}", ns / 1'000'000'000, ns % 1'000'000'000,
                     counter.fetch_add(1));
}

// Adds the event from which run_summary takes the run's end: the code "run.stopped" reads as
// stopped, other codes as failed. When the file can't be opened or written, nothing is reported to
// the caller.
void append_run_failure(const fs::path& run, std::string_view code, std::string_view text) {
  Json line;
  line["code"] = code;
  line["event"] = "failed";
  line["text"] = text;
  auto file = platform::File::open(run / "events.jsonl", platform::FileAccess::Write,
                                   platform::FileCreation::CreateIfMissing);
  if (!file) return;
  // The line goes to the file's end, so that the events the worker wrote before it stay.
  auto size = file->size();
  if (!size || !file->seek(*size)) return;
  (void)file->write_all(as_bytes(line.dump() + "\n"));
}

jobs::ReaderRow training_reader(const fs::path& events) {
  // Every JSON line goes to the events file as the worker wrote it, appended at its end.
  auto file = std::make_shared<std::optional<platform::File>>();
  // begin opens the file and on_line writes to it, so both functions hold the same optional. It is
  // empty until begin has succeeded, and on_line then writes nothing.
  jobs::ReaderRow row;
  row.every_json = true;
  row.writes_state = false;
  row.begin = [file, events](Json&) {
    auto opened = platform::File::open(events, platform::FileAccess::Write,
                                       platform::FileCreation::CreateIfMissing);
    if (!opened || !opened->size() || !opened->seek(*opened->size())) return false;
    *file = std::move(*opened);
    return true;
  };
  row.on_line = [file](Json&, const jobs::WorkerLine& line) {
    if (*file) {
      std::string out(line.text);
      out += '\n';
      (void)(*file)->write_all(as_bytes(out));
    }
    return false;
  };
  return row;
}

RunQueue::RunQueue(fs::path data_dir, std::chrono::milliseconds gpu_limit)
    : data_dir_(std::move(data_dir)), gpu_limit_(gpu_limit) {}

// The callers don't hold queue_mutex_ here, because the GPU count may take up to gpu_limit_ and
// would hold up everything that needs the queue. The log of an earlier try is emptied, and a
// recipe that can't be read counts as an empty one.
Result<jobs::WorkerStart> RunQueue::training_command(const fs::path& folder,
                                                     const std::string& data, std::uint32_t measure,
                                                     const std::optional<std::string>& base) const {
  if (auto log = make_empty(folder / "worker.log"); !log) return std::unexpected(log.error());
  const auto recipe = read_text_file(folder / "recipe.toml", 16u << 20);
  const std::uint32_t gpus = run_gpus(recipe ? std::string_view(*recipe) : std::string_view(),
                                      [this] { return count_gpus(gpu_limit_); });
  RunArgs run{folder / "recipe.toml", data, folder / "out", measure, base};
  return jobs::WorkerStart{data_dir_,
                           "",
                           run_worker_args(run, gpus),
                           folder,
                           jobs::WorkerInput::StopOnClose,
                           folder / "worker.log"};
}

Result<std::string> RunQueue::create_run(const RunStart& start) {
  const std::string id = new_run_id();
  const fs::path folder = runs_folder(data_dir_) / id;
  std::error_code ec;
  fs::create_directories(folder / "out", ec);
  if (ec) return fail_os(ec.message(), ec.value());
  // The recipe must be in the folder before training_command, which reads the GPU setting from it.
  if (auto wrote = write_file_atomic(folder / "recipe.toml", start.recipe); !wrote)
    return std::unexpected(wrote.error());
  if (auto wrote = jobs::write_json_atomic(folder / "run.json", run_record(start)); !wrote)
    return std::unexpected(wrote.error());
  auto command = training_command(folder, start.data, start.measure, start.base);
  if (!command) return std::unexpected(command.error());

  QueuedRun run{id, folder, std::move(*command)};
  std::lock_guard lock(queue_mutex_);
  // A run starts at once only when none waits and none runs. The check and the start share one
  // lock, so that two runs created together can't both find the queue idle.
  if (queue_.empty() && workers_.size() == 0) {
    if (auto launched = launch_run(run); !launched) {
      // Its events say so too, so that the run reads as failed and not as one that ended.
      append_run_failure(folder, "run.crashed",
                         std::string(kWorkerDidNotStart) + launched.error().message);
      return std::unexpected(launched.error());
    }
    return id;
  }
  Json waiting;
  waiting["measure"] = start.measure;
  // This file tells restore_waiting_runs that the run still waits, and it carries measure, which
  // run.json lacks. It is written before the run joins the queue, so a run that could not be
  // restored is not queued.
  if (auto wrote = jobs::write_json_atomic(folder / "waiting.json", waiting); !wrote)
    return std::unexpected(wrote.error());
  queue_.push_back(std::move(run));
  return id;
}

// create_run and start_front call this with queue_mutex_ held. On an error the run is not put back
// in the queue; recording the failure is left to the caller.
Result<void> RunQueue::launch_run(QueuedRun& run) {
  auto process = jobs::start_worker(run.start, jobs::WorkerExtras{.module_in_args = true});
  if (!process) return std::unexpected(process.error());
  // The mark goes once the worker's process exists, so that the next start of the node doesn't
  // queue the run again. A run started straight from create_run has no such file, which drop_file
  // passes over.
  drop_file(run.folder / "waiting.json");
  // The list pointer leads to workers_ but shares ownership of the whole queue, so the table lives
  // as long as the job that uses it. shared_from_this needs the queue itself to be owned by a
  // shared_ptr.
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = training_reader(run.folder / "events.jsonl"),
      .state_file = run.folder / "events.jsonl",
      .write_state = false,
      .list = std::shared_ptr<jobs::RunningJobs>(shared_from_this(), &workers_),
      .id = run.id,
      .record = device::WorkerRecord{run.id, run.folder / "worker.log",
                                     fmt::format("/training/v1/runs/{}/stop", run.id), "train", 0},
      // The reader holds the queue alive: it starts the next run when this one's output ends.
      .at_end = [self = shared_from_this()] { self->start_next_run(); }};
  auto started = jobs::start_job(std::move(job));
  if (started) return {};
  // Nothing would read the run's output or start the next one: the worker went.
  return fail(ErrorKind::Capacity, started.error().message);
}

// Needs queue_mutex_ held. A run that fails to start is marked as failed and the next one is
// tried, so that one broken run doesn't hold up those behind it.
void RunQueue::start_front() {
  if (workers_.size() != 0) return;
  while (!queue_.empty()) {
    QueuedRun run = std::move(queue_.front());
    queue_.pop_front();
    auto launched = launch_run(run);
    if (launched) return;
    drop_file(run.folder / "waiting.json");
    append_run_failure(run.folder, "run.crashed",
                       std::string(kWorkerDidNotStart) + launched.error().message);
  }
}

void RunQueue::start_next_run() {
  std::lock_guard lock(queue_mutex_);
  start_front();
}

void RunQueue::restore_waiting_runs() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(runs_folder(data_dir_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && is_valid_run_id(name)) ids.push_back(name);
  }
  // Ids begin with their time, so the runs come back oldest first; a place gained through
  // move_first is not kept.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const fs::path folder = runs_folder(data_dir_) / id;
    if (!fs::exists(folder / "waiting.json", ec)) continue;
    const Json waiting = jobs::read_json_file(folder / "waiting.json");
    // A run already in line or running is left alone, so that it can't be queued twice.
    if (place(id) || workers_.contains(id)) continue;
    // A measure that is missing, negative or wider than 32 bits counts as 0, which run_worker_args
    // takes as an ordinary run.
    std::uint32_t measure = 0;
    if (waiting.is_object())
      if (auto m = waiting.find("measure");
          m != waiting.end() && m->is_number_unsigned() && m->get<std::uint64_t>() <= UINT32_MAX)
        measure = static_cast<std::uint32_t>(m->get<std::uint64_t>());
    const Json record = jobs::read_json_file(folder / "run.json");
    std::string data;
    std::optional<std::string> base;
    if (record.is_object()) {
      if (auto d = record.find("data"); d != record.end() && d->is_string()) data = *d;
      if (auto b = record.find("base"); b != record.end() && b->is_string()) base = *b;
    }
    auto command = training_command(folder, data, measure, base);
    // A run that can't be put back gets a failed event; without one, and with its mark gone,
    // run_summary would call it ended.
    if (data.empty() || !command) {
      drop_file(folder / "waiting.json");
      append_run_failure(folder, "run.crashed", kNotPutBack);
      continue;
    }
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(QueuedRun{id, folder, std::move(*command)});
  }
  start_next_run();
}

// Places count from 1, so the run that starts next has place 1. nullopt means that the run doesn't
// wait.
std::optional<std::size_t> RunQueue::place(std::string_view id) const {
  std::lock_guard lock(queue_mutex_);
  for (std::size_t i = 0; i < queue_.size(); ++i)
    if (queue_[i].id == id) return i + 1;
  return std::nullopt;
}

bool RunQueue::move_first(std::string_view id) {
  std::lock_guard lock(queue_mutex_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& r) { return r.id == id; });
  if (it == queue_.end()) return false;
  // With a, b and c waiting, moving c gives c, a, b: the others keep their order.
  std::rotate(queue_.begin(), it, it + 1);
  return true;
}

// Once the run is out of the queue it can't be started any more, so its files are changed after
// the lock is released. False means that it did not wait, and stop_run then looks among the
// running ones.
bool RunQueue::stop_waiting(std::string_view id) {
  std::optional<QueuedRun> run;
  {
    std::lock_guard lock(queue_mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& r) { return r.id == id; });
    if (it == queue_.end()) return false;
    run = std::move(*it);
    queue_.erase(it);
  }
  drop_file(run->folder / "waiting.json");
  append_run_failure(run->folder, "run.stopped", kStoppedBeforeTurn);
  return true;
}

bool RunQueue::is_running(std::string_view id) const { return workers_.contains(id); }

bool RunQueue::close_input(std::string_view id) { return workers_.close_input(id); }

}  // namespace tavrin::service::page::training
