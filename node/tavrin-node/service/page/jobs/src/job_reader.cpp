// The job output reader: one loop for every kind, each kind given as its row.
#include "tavrin/service/page/jobs/job_reader.hpp"

#include <initializer_list>
#include <thread>

#include "tavrin/common/json.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_state.hpp"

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

void write_state(const JobReading& job) {
  if (job.row.writes_state) (void)write_json_atomic(job.state_file, job.state);
}

// The stop route's "stopping" mark, read back from the state file under the job's lock, taken
// into the reader's state, which is then what every later write keeps.
void take_over_stop(JobReading& job) {
  if (!job.row.takeover) return;
  if (const auto read = read_job_state_file(job.state_file); read && read->stop_asked())
    job.state["stopping"] = true;
}

// The line as one JSON value; none when it is not.
std::optional<J> parse_line(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return J(*value);
}

}  // namespace

J line_member(const J& line, const char* key) {
  auto it = line.find(key);
  return it == line.end() ? J(nullptr) : *it;
}

void copy_members(J& state, const J& line, std::initializer_list<const char*> keys) {
  for (const char* key : keys) state[key] = line_member(line, key);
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
  state["why"] = line_member(line, "text");
}

bool failed_line(J& state, const WorkerLine& line, bool ended) {
  if (line.event != "failed") return false;
  fail_with_text(state, line.value);
  if (ended) state["ended"] = line.now;
  return true;
}

bool failed_while(J& state, std::string_view in, std::int64_t now, bool ended) {
  if (!state_is(state, in)) return false;
  state["state"] = "failed";
  state["why"] = kStoppedEarly;
  if (ended) state["ended"] = now;
  return true;
}

std::function<bool(J&, std::int64_t)> fail_if_left_in(std::string in, bool ended) {
  return [in = std::move(in), ended](J& state, std::int64_t now) {
    return failed_while(state, in, now, ended);
  };
}

void settle_closed(J& state, const char* otherwise, std::int64_t now) {
  state["state"] = is_true(state, "stopping") ? "stopped" : otherwise;
  state["ended"] = now;
}

void read_job_output(JobReading job) {
  const ReaderRow& row = job.row;
  const bool read = !row.begin || row.begin(job.state);
  if (!job.state.is_object() && !job.state.is_null()) job.state = J::object();
  const auto lock = job_lock(job.state_file);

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
    std::lock_guard hold(*lock);
    take_over_stop(job);
    const std::string_view name =
        named ? std::string_view(event->get_ref<const std::string&>()) : "";
    if (row.on_line(job.state, WorkerLine{text, *line, name, now_unix_ms()})) write_state(job);
  }

  job.output.close();
  // What the row's lines went to (a file of its own) is let go with the output.
  job.row.begin = nullptr;
  job.row.on_line = nullptr;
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
  const std::int64_t now = now_unix_ms();
  {
    std::lock_guard hold(*lock);
    // A job started again since its worker left the list (a resume) belongs to the new worker's
    // reader now: this one leaves its state alone.
    const bool started_again = job.list && job.list->contains(job.key);
    // A stop asked after the last line counts too, and its mark outlives the last write.
    take_over_stop(job);
    if (!started_again && row.at_end && row.at_end(job.state, now)) write_state(job);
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
