#pragma once
// Reading what a job's worker prints: one JSON object a line with a string "event", applied to the
// job's state file line by line on an operating-system thread of the job's own, and the job
// settled when the output ends. One machinery for every kind of job; what differs per kind (the
// events, what they copy, how the end settles the state) is the kind's row, which the feature that
// starts such jobs gives with each start.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::jobs {

inline constexpr std::size_t kReadBuffer = 8192;
// A longer line is read to its end and dropped: nothing a worker reports needs more, and the
// reader never holds more than this of one line.
inline constexpr std::size_t kLineMost = 16u << 20;

// The text that a kind whose worker left without its closing line gives as the reason.
inline constexpr std::string_view kStoppedEarly = "the worker stopped before it finished";

// One line of the worker, as a row sees it.
struct WorkerLine {
  std::string_view text;                // as the worker wrote it
  const nlohmann::ordered_json& value;  // the line read as JSON
  std::string_view event;               // its "event"; empty for a line without a string one
  std::int64_t now;                     // the time the line was read, Unix milliseconds
};

// A kind of job as the reader follows it.
struct ReaderRow {
  // The stop's "stopping" mark is read back from the state file before each line.
  bool takeover = false;
  // Lines without a string "event" are looked at too.
  bool every_json = false;
  // The state is written whole to the state file after each change; a kind that keeps a file of
  // its own (its lines as they come) writes none.
  bool writes_state = true;
  // Before the first line, on the reader's thread: may read the state or open what the lines go
  // to. False reads nothing of the output.
  std::function<bool(nlohmann::ordered_json& state)> begin;
  // Applies a line; true when it changed the state, which is then written.
  std::function<bool(nlohmann::ordered_json& state, const WorkerLine& line)> on_line;
  // Settles the state once the worker has ended (`now` the time of that); true when it is then
  // written.
  std::function<bool(nlohmann::ordered_json& state, std::int64_t now)> at_end;
};

// What a starter hands to the reader; the reader owns all of it from then on.
struct JobReading {
  ReaderRow row;
  platform::OutputPipe output;
  // The job's state as the starter wrote it (or as the row's `begin` reads it).
  nlohmann::ordered_json state;
  // Where the state is written (its "meta.json" as a rule), and whose lock the reader takes.
  std::filesystem::path state_file;
  // Where the worker sits: listed under `key` (the reader holds the table until it has settled
  // the job), or held by the reader.
  std::shared_ptr<RunningJobs> list;
  std::string key;
  std::optional<platform::ChildProcess> process;
  // Run last, once the job is settled: what the starter holds for the job's life let go, or the
  // next job of a line started.
  std::function<void()> at_end;
};

// The body of a reader thread: runs until the output ends and settles the job.
void read_job_output(JobReading reading);

// Starts `read_job_output` on a thread of its own, not waited for. When no thread can be had the
// reading is given back with the error, so that the starter can undo the start.
struct ReaderNotStarted {
  Error error;
  JobReading reading;
};
[[nodiscard]] std::expected<void, ReaderNotStarted> start_reader(JobReading reading);

// Reads an output as lines: up to each '\n' (dropped, and one '\r' before it), the last line
// without one too. A line over `kLineMost` bytes is read through and given as `dropped`.
class LineReader {
 public:
  explicit LineReader(platform::OutputPipe& output) : output_(output) {}
  enum class Got { Line, Dropped, End };
  // The next line into `line`; End at the end of the output or a read error.
  Got next(std::string& line);

 private:
  platform::OutputPipe& output_;
  std::string buffer_ = std::string(kReadBuffer, '\0');
  std::size_t at_ = 0, size_ = 0;
  bool ended_ = false;
};

// ---- what the rows of the kinds share

// The member of a line, null when it has none.
nlohmann::ordered_json line_member(const nlohmann::ordered_json& line, const char* key);
// Copies each member of the line (null when it has none) into the state under the same name.
void copy_members(nlohmann::ordered_json& state, const nlohmann::ordered_json& line,
                  std::initializer_list<const char*> keys);
// Whether `value` is an object whose `key` is true.
bool is_true(const nlohmann::ordered_json& value, const char* key);
// Whether the state's "state" is `name`.
bool state_is(const nlohmann::ordered_json& state, std::string_view name);
// The line without its "event".
nlohmann::ordered_json without_event(nlohmann::ordered_json line);
// "state" failed, "why" the line's "text" (null without one).
void fail_with_text(nlohmann::ordered_json& state, const nlohmann::ordered_json& line);
// A "failed" line fails the job with the line's "text" as its "why" (and its "ended" the line's
// time, with `ended`); true when the line was one.
bool failed_line(nlohmann::ordered_json& state, const WorkerLine& line, bool ended);
// A job the output left in `state` failed with `kStoppedEarly`; with `ended`, its "ended" is
// `now`. True when it did.
bool failed_while(nlohmann::ordered_json& state, std::string_view in, std::int64_t now, bool ended);
// A reader's `at_end` that fails a job the output left in `in` (`failed_while`).
std::function<bool(nlohmann::ordered_json& state, std::int64_t now)> fail_if_left_in(std::string in,
                                                                                     bool ended);
// A job whose closing line came at `now`: "stopped" when a stop asked for it first (its
// "stopping"), `otherwise` else; its "ended" is `now`.
void settle_closed(nlohmann::ordered_json& state, const char* otherwise, std::int64_t now);

}  // namespace tavrin::service::page::jobs
