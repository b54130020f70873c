// The job output reader: one loop for every kind, and the kinds as rows of one table.
#include "tavrin/service/page/jobs/job_reader.hpp"

#include <array>
#include <initializer_list>
#include <thread>

#include "tavrin/common/json.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"

namespace tavrin::service::page::jobs {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

LineReader::Got LineReader::next(std::string& line) {
  line.clear();
  bool dropping = false;
  for (;;) {
    if (at_ == size_) {
      if (ended_) break;
      std::size_t got = 0;
      auto ec =
          output_.read_some(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size(), got);
      if (ec || got == 0) {
        ended_ = true;
        break;
      }
      at_ = 0;
      size_ = got;
    }
    const char* begin = buffer_.data() + at_;
    const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', size_ - at_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) : size_ - at_;
    if (!dropping && line.size() + take > kLineMost) {
      dropping = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!dropping) line.append(begin, take);
    at_ += take;
    if (nl) {
      ++at_;
      if (dropping) return Got::Dropped;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Got::Line;
    }
  }
  // The end of the output: a last line without '\n' still counts.
  if (dropping) return Got::Dropped;
  if (line.empty()) return Got::End;
  if (line.back() == '\r') line.pop_back();
  return Got::Line;
}

namespace {

// ---- what the kinds share

J member(const J& line, const char* key) {
  auto it = line.find(key);
  return it == line.end() ? J(nullptr) : *it;
}

// Copies each member of the line (null when it has none) into the state under the same name.
void copy(J& state, const J& line, std::initializer_list<const char*> keys) {
  for (const char* key : keys) state[key] = member(line, key);
}

bool is_true(const J& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

bool state_is(const J& state, std::string_view name) {
  if (!state.is_object()) return false;
  auto it = state.find("state");
  return it != state.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

J without_event(J line) {
  line.erase("event");
  return line;
}

void fail_with_text(J& state, const J& line) {
  state["state"] = "failed";
  state["why"] = member(line, "text");
}

void remove_quietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

constexpr std::string_view kStoppedEarly = "the worker stopped before it finished";

// A reader's running state: what it was handed, and the current time of the line.
struct Reading {
  JobReading& job;
  std::int64_t now;
  std::optional<platform::File> events;  // a training run's "events.jsonl"
};

enum class Writer { Atomic, Dataset, Export, None };

struct ReaderRow {
  ReaderKind kind;
  // The stop's "stopping" mark is read back from the state file before each line.
  bool takeover;
  // Lines without a string "event" are looked at too (a training run keeps every JSON line).
  bool every_json;
  Writer writer;
  // Applies a line; true when it changed the state, which is then written.
  bool (*on_line)(Reading&, std::string_view text, const J& line, std::string_view event);
  // Settles the state once the worker has ended; true when it is then written.
  bool (*at_end)(Reading&);
};

// ---- the kinds

bool vision_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "done") {
    s["state"] = "done";
    s["ended"] = r.now;
    s["result"] = line;
  } else if (event == "failed") {
    fail_with_text(s, line);
    s["ended"] = r.now;
  } else {
    s["last"] = line;
  }
  return true;
}
// Only the generic reader calls a job that ended without its closing line "stopped".
bool vision_end(Reading& r) {
  if (!state_is(r.job.state, "running")) return false;
  r.job.state["state"] = "stopped";
  r.job.state["ended"] = r.now;
  return true;
}

bool batch_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "started") {
    s["of"] = member(line, "items");
    copy(s, line, {"answered", "failed"});
  } else if (event == "waiting") {
    s["state"] = "waiting";
    copy(s, line, {"until"});
  } else if (event == "item") {
    s["state"] = "running";
    s["until"] = nullptr;
    copy(s, line, {"answered", "failed"});
  } else if (event == "done") {
    s["state"] = is_true(line, "stopped") || is_true(s, "stopping") ? "stopped" : "done";
    copy(s, line, {"answered", "failed"});
    s["ended"] = r.now;
    s["until"] = nullptr;
  } else if (event == "failed") {
    fail_with_text(s, line);
    s["ended"] = r.now;
  } else {
    return false;
  }
  return true;
}
bool batch_end(Reading& r) {
  J& s = r.job.state;
  if (!state_is(s, "running") && !state_is(s, "waiting")) return false;
  s["state"] = "stopped";
  s["why"] = "the worker stopped before it finished: resume it to go on";
  s["ended"] = r.now;
  return true;
}

bool synth_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "item") {
    copy(s, line, {"done", "kept", "rejected", "model", "tokens"});
  } else if (event == "done") {
    s["state"] = is_true(s, "stopping") ? "stopped" : "done";
    copy(s, line, {"kept", "rejected", "failed", "model", "judged", "tokens"});
    s["ended"] = r.now;
  } else if (event == "failed") {
    fail_with_text(s, line);
    s["ended"] = r.now;
  } else {
    return false;
  }
  return true;
}
// A job the output left in `state` failed: the worker stopped before it finished. Some kinds
// also record when it ended.
bool failed_while(Reading& r, std::string_view state, bool ended) {
  J& s = r.job.state;
  if (!state_is(s, state)) return false;
  s["state"] = "failed";
  s["why"] = kStoppedEarly;
  if (ended) s["ended"] = r.now;
  return true;
}
bool failed_when_running(Reading& r) { return failed_while(r, "running", true); }

bool stream_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "opened") {
    copy(s, line, {"source_fps", "task", "names"});
  } else if (event == "tick") {
    copy(s, line, {"frames", "fps", "latency_ms", "behind", "seen", "counts"});
  } else if (event == "sent") {
    s["send_failed"] = member(line, "failed");
  } else if (event == "ended") {
    copy(s, line, {"frames", "fps", "latency_ms", "seen", "counts"});
    s["state"] = is_true(s, "stopping") ? "stopped" : "ended";
    s["ended"] = r.now;
  } else if (event == "failed") {
    fail_with_text(s, line);
    s["ended"] = r.now;
  } else {
    return false;
  }
  return true;
}
bool stream_end(Reading& r) {
  J& s = r.job.state;
  if (!state_is(s, "running")) return false;
  if (is_true(s, "stopping")) {
    s["state"] = "stopped";
  } else {
    s["state"] = "failed";
    s["why"] = "the stream broke off: the worker stopped reading it";
  }
  s["ended"] = r.now;
  return true;
}

bool test_run_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "started") {
    s["of"] = member(line, "items");
  } else if (event == "item") {
    copy(s, line, {"done", "right", "model"});
  } else if (event == "done") {
    s["state"] = is_true(s, "stopping") ? "stopped" : "done";
    copy(s, line, {"model"});
    s["result"] = without_event(line);
    s["ended"] = r.now;
  } else if (event == "failed") {
    fail_with_text(s, line);
    s["ended"] = r.now;
  } else {
    return false;
  }
  return true;
}
bool test_run_end(Reading& r) { return failed_while(r, "running", false); }

bool fetch_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "fetching") {
    copy(s, line, {"done", "of"});
  } else if (event == "fetched") {
    s["state"] = "ready";
    copy(s, line, {"items"});
  } else if (event == "failed") {
    fail_with_text(s, line);
  } else {
    return false;
  }
  return true;
}
bool fetch_end(Reading& r) {
  J& s = r.job.state;
  bool write = false;
  if (state_is(s, "fetching")) {
    s["state"] = "failed";
    s["why"] = kStoppedEarly;
    write = true;
  }
  // A failed fetch leaves no half set behind, so that it can be fetched again.
  if (state_is(s, "failed")) {
    std::error_code ec;
    fs::remove(r.job.folder / "set.jsonl", ec);
  }
  return write;
}

bool knowledge_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "read") {
    copy(s, line, {"done", "of"});
  } else if (event == "built") {
    s["state"] = "ready";
    s["summary"] = line;
  } else if (event == "failed") {
    fail_with_text(s, line);
  } else {
    return false;
  }
  return true;
}
bool failed_when_reading(Reading& r) { return failed_while(r, "reading", false); }

bool scan_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "read") {
    copy(s, line, {"done", "of"});
  } else if (event == "scanned") {
    s["state"] = "ready";
    s["checked"] = r.now;
    const J change = member(line, "change");
    if (is_true(change, "same")) {
      remove_quietly(r.job.kept_copy);
    } else if (auto versions = s.find("versions"); versions != s.end() && versions->is_array()) {
      // A version's keys in the order its readers know them by: number, time, summary.
      versions->push_back(J{{"n", r.job.version}, {"at", r.now}, {"summary", without_event(line)}});
    }
  } else if (event == "failed") {
    fail_with_text(s, line);
    remove_quietly(r.job.kept_copy);
  } else {
    return false;
  }
  return true;
}
bool scan_end(Reading& r) {
  if (!failed_when_reading(r)) return false;
  remove_quietly(r.job.kept_copy);
  return true;
}

bool export_line(Reading& r, std::string_view, const J& line, std::string_view event) {
  J& s = r.job.state;
  if (event == "stage") {
    copy(s, line, {"stage"});
  } else if (event == "done") {
    s["state"] = "done";
    copy(s, line, {"path", "bytes"});
    if (line.contains("format")) s["format"] = line["format"];
  } else if (event == "failed") {
    fail_with_text(s, line);
  } else {
    return false;
  }
  return true;
}
bool export_end(Reading& r) {
  J& s = r.job.state;
  if (state_is(s, "running")) {
    s["state"] = "failed";
    s["why"] = std::string(kStoppedEarly) + "; its words are in " + r.job.which + ".log";
  }
  s["ended"] = r.now;
  return true;
}

// Every JSON line goes to "events.jsonl" as the worker wrote it.
bool training_line(Reading& r, std::string_view text, const J&, std::string_view) {
  if (r.events) {
    std::string out(text);
    out += '\n';
    (void)r.events->write_all(as_bytes(out));
  }
  return false;
}
bool nothing_at_end(Reading&) { return false; }

// clang-format off
constexpr std::array<ReaderRow, 10> kReaders{{
    // kind                  takeover every_json writer           on_line         at_end
    {ReaderKind::Vision,    false,   false,     Writer::Atomic,  vision_line,    vision_end},
    {ReaderKind::Batch,     true,    false,     Writer::Atomic,  batch_line,     batch_end},
    {ReaderKind::Synth,     true,    false,     Writer::Atomic,  synth_line,     failed_when_running},
    {ReaderKind::Stream,    true,    false,     Writer::Atomic,  stream_line,    stream_end},
    {ReaderKind::TestRun,   true,    false,     Writer::Atomic,  test_run_line,  test_run_end},
    {ReaderKind::Fetch,     false,   false,     Writer::Atomic,  fetch_line,     fetch_end},
    {ReaderKind::Knowledge, false,   false,     Writer::Atomic,  knowledge_line, failed_when_reading},
    {ReaderKind::Scan,      false,   false,     Writer::Dataset, scan_line,      scan_end},
    {ReaderKind::Export,    false,   false,     Writer::Export,  export_line,    export_end},
    {ReaderKind::Training,  false,   true,      Writer::None,    training_line,  nothing_at_end},
}};
// clang-format on

const ReaderRow& row_of(ReaderKind kind) {
  for (const ReaderRow& row : kReaders)
    if (row.kind == kind) return row;
  return kReaders[0];
}

void write_state(const ReaderRow& row, const JobReading& job) {
  switch (row.writer) {
    case Writer::Atomic: (void)write_json_atomic(job.state_file, job.state); break;
    case Writer::Dataset: write_dataset_meta(job.state_file.parent_path(), job.state); break;
    case Writer::Export:
      write_export_state(job.state_file.parent_path(), job.which, job.state);
      break;
    case Writer::None: break;
  }
}

// The stop route's "stopping" mark, read back from the state file under the job's lock, taken
// into the reader's state, which is then what every later write keeps.
void take_over_stop(const ReaderRow& row, JobReading& job) {
  if (row.takeover && is_true(read_json_file(job.state_file), "stopping"))
    job.state["stopping"] = true;
}

// The line as one JSON value; none when it is not.
std::optional<J> parse_line(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return J(*value);
}

}  // namespace

void read_job_output(JobReading job) {
  const ReaderRow& row = row_of(job.kind);
  Reading r{job, now_unix_ms(), std::nullopt};
  if (job.kind == ReaderKind::Knowledge) job.state = read_meta_json(job.folder);
  if (!job.state.is_object() && !job.state.is_null()) job.state = J::object();
  const auto lock = job_lock(job.state_file);
  bool read = true;
  if (job.kind == ReaderKind::Training) {
    auto file = platform::File::open(job.state_file, platform::FileAccess::Write,
                                     platform::FileCreation::CreateIfMissing);
    if (file && file->size() && file->seek(*file->size()))
      r.events = std::move(*file);
    else
      read = false;
  }

  LineReader lines(job.output);
  std::string text;
  for (LineReader::Got got; read && (got = lines.next(text)) != LineReader::Got::End;) {
    if (got == LineReader::Got::Dropped) continue;
    // Output that is not UTF-8 is not the worker's: nothing after it is believed.
    if (!is_valid_utf8(text)) break;
    auto line = parse_line(text);
    if (!line) continue;
    auto event = line->is_object() ? line->find("event") : line->end();
    const bool named = event != line->end() && event->is_string();
    if (!named && !row.every_json) continue;
    r.now = now_unix_ms();
    std::lock_guard hold(*lock);
    take_over_stop(row, job);
    const std::string_view name =
        named ? std::string_view(event->get_ref<const std::string&>()) : "";
    if (row.on_line(r, text, *line, name)) write_state(row, job);
  }

  job.output.close();
  r.events.reset();
  std::optional<platform::ChildProcess> process = std::move(job.process);
  if (job.list) process = job.list->take(job.key);
  if (process) {
    const auto pid = static_cast<std::uint32_t>(process->pid());
    process->close_stdin();
    process->wait();
    process.reset();
    // Waited for, its id is free for another process, which the services list must not show.
    device::end_worker(pid);
  }
  r.now = now_unix_ms();
  {
    std::lock_guard hold(*lock);
    // A job started again since its worker left the list (a resume) belongs to the new worker's
    // reader now: this one leaves its state alone.
    const bool started_again = job.list && job.list->contains(job.key);
    // A stop asked after the last line counts too, and its mark outlives the last write.
    take_over_stop(row, job);
    if (!started_again && row.at_end(r)) write_state(row, job);
  }
  if (job.at_end) job.at_end();
}

std::expected<void, ReaderNotStarted> start_reader(JobReading reading) {
  auto held = std::make_shared<std::optional<JobReading>>(std::move(reading));
  try {
    std::thread([held] {
      JobReading job = std::move(**held);
      held->reset();
      read_job_output(std::move(job));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        ReaderNotStarted{Error(ErrorKind::Capacity, e.what()), std::move(**held)});
  }
  return {};
}

}  // namespace tavrin::service::page::jobs
