#pragma once
// The kept-alive workers of the served models: one "tavrin_train.vision_serve" process per served
// name, started at the first picture that names it and asked one picture at a time over its
// standard input and output. A model loads with no lock but its own name's start gate held, so one
// slow model never holds up another; its ready line and each answer are awaited for a limited time
// only, past which the worker is killed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::service::page::vision {

inline constexpr std::string_view kDidNotLoad = "the model did not load";
inline constexpr std::string_view kDidNotAnswer = "the model did not answer";
inline constexpr std::string_view kWorkerEnded = "the model's worker ended";
inline constexpr std::string_view kAnswerUnread = "the model's answer could not be read";

// How long a model may take to load and to answer one picture. A model the package fetches on its
// first use may take minutes; one picture, seconds.
struct VisionLimits {
  std::chrono::milliseconds load{600'000};
  std::chrono::milliseconds answer{120'000};
  // The settings TAVRIN_VISION_LOAD_SECONDS and TAVRIN_VISION_ANSWER_SECONDS (whole seconds, 1 to
  // 86,400) in place of the defaults.
  static VisionLimits from_environment();
};

// One line of a worker's standard output, or why there is none.
enum class LineEnd { Line, End, TimedOut, TooLong, Failed };

// One running serve worker. Its lock is held for one picture and its answer, so a served model
// answers one picture at a time.
class ServedWorker {
 public:
  ServedWorker(platform::ChildProcess child, std::string weights)
      : child_(std::move(child)), weights_(std::move(weights)) {}
  ~ServedWorker();
  ServedWorker(const ServedWorker&) = delete;
  ServedWorker& operator=(const ServedWorker&) = delete;

  const std::string& weights() const { return weights_; }
  // Whether its process still runs (a failed look counts as running).
  bool running();
  void kill();

  // The next line within `limit`: `line` holds it without its line feed.
  LineEnd read_line(std::string& line, std::chrono::milliseconds limit);
  // One picture asked and its answer, whatever JSON value it is; the error's message is what the
  // detection answers with: Lost when the worker has ended, TimedOut past `limit`, Corrupt for an
  // answer that does not read, Io when the output failed.
  Result<nlohmann::ordered_json> ask(const std::filesystem::path& picture, double conf,
                                     std::chrono::milliseconds limit);

  std::mutex mutex;

 private:
  platform::ChildProcess child_;
  std::string weights_;
  std::string buffer_;  // read past the last line given
};

// The registry of serve workers by served name.
class ServedWorkers {
 public:
  ServedWorkers() = default;
  ServedWorkers(const ServedWorkers&) = delete;
  ServedWorkers& operator=(const ServedWorkers&) = delete;

  // The name's running worker when it serves `weights` and still runs, else a new one that said it
  // is ready within `limits.load`. Only starts of the same name wait for each other. Unavailable
  // without the worker package; Failed (with the worker's own words when it gave some) or Io when
  // the model does not load.
  Result<std::shared_ptr<ServedWorker>> worker_for(const std::filesystem::path& data_dir,
                                                   const std::string& name,
                                                   const std::string& weights,
                                                   const VisionLimits& limits);
  // Forgets the name's worker after a failed exchange, unless another has taken its place.
  void drop(const std::string& name, const std::shared_ptr<ServedWorker>& worker);
  // Forgets the name and stops its worker, when it has one.
  void remove(const std::string& name);
  // The names that have a worker.
  std::set<std::string> names() const;

 private:
  struct Slot {
    std::mutex gate;                       // held while the name's worker is checked or started
    std::shared_ptr<ServedWorker> worker;  // under the registry's lock
  };
  std::shared_ptr<Slot> slot(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// One picture of a served model: its worker found or started, the picture asked. A failed
// exchange drops the worker, so that the next picture starts a fresh one.
Result<nlohmann::ordered_json> detect_on_served(ServedWorkers& workers,
                                                const std::filesystem::path& data_dir,
                                                const std::string& name, const std::string& weights,
                                                const std::filesystem::path& picture, double conf,
                                                const VisionLimits& limits);

}  // namespace tavrin::service::page::vision
