#pragma once
// Reading what a job's worker prints: one JSON object a line with a string "event", applied to the
// job's state file line by line on an operating-system thread of the job's own, and the job
// settled when the output ends. One machinery for every kind; what differs per kind (the events,
// what they copy, where the state goes, how the end settles it) is one row of a table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

enum class ReaderKind {
  Vision,  // gather, evaluate, autolabel: the generic reader
  Batch,
  Synth,
  Stream,
  TestRun,
  Fetch,      // a ready test set's fetch
  Knowledge,  // a knowledge set's build
  Scan,       // a data set's scan
  Export,     // a training run's export or publish
  Training,   // a training run's events, kept as they come in "events.jsonl"
};

// What a starter hands to the reader; the reader owns all of it from then on.
struct JobReading {
  ReaderKind kind = ReaderKind::Vision;
  platform::OutputPipe output;
  // The job's state as the starter wrote it (a knowledge build reads its own from `folder`).
  nlohmann::ordered_json state;
  // Where the state is written: "meta.json" of the job, set or run folder, "<which>.json" of an
  // export or publish, "events.jsonl" of a training run.
  std::filesystem::path state_file;
  // Where the worker sits: listed under `key`, or held by the reader.
  RunningJobs* list = nullptr;
  std::string key;
  std::optional<platform::ChildProcess> process;
  // The set, data set or run folder of the kinds that need it.
  std::filesystem::path folder;
  // A scan's kept copy of the new version, and that version's number.
  std::filesystem::path kept_copy;
  std::uint64_t version = 0;
  // "export" or "publish".
  std::string which;
  // Run last, once the job is settled: a fetch's set id out of the fetching sets, a scan's busy
  // mark released, a training run's next run started.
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

}  // namespace tavrin::service::page::jobs
