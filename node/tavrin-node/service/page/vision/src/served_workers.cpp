// The serve workers: their start, their line protocol within time limits, and their registry.
#include "tavrin/service/page/vision/served_workers.hpp"

#include <array>
#include <cstdlib>
#include <optional>

#include "tavrin/common/json.hpp"
#include "tavrin/common/seconds_setting.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/platform/input_wait.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::vision {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The longest line read of a worker: answers with outlines are large, but not this large.
constexpr std::size_t kLineMost = 16u << 20;
// Goes before the starter's own message when the process cannot be made; a worker that runs but
// never reports ready gets kDidNotLoad instead.
constexpr std::string_view kDidNotStart = "the model's worker did not start: ";

// Reads one JSON value of any kind from a worker's line. Text that does not parse gives nullopt
// and the parser's reason is dropped, so callers put their own error in its place.
std::optional<Json> one_value(std::string_view text) {
  auto value = json::read_document(trim_unicode(text), [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Each limit keeps the default set in VisionLimits unless its setting yields a value.
VisionLimits VisionLimits::from_environment() {
  VisionLimits limits;
  if (auto load = seconds_setting("TAVRIN_VISION_LOAD_SECONDS")) limits.load = *load;
  if (auto answer = seconds_setting("TAVRIN_VISION_ANSWER_SECONDS")) limits.answer = *answer;
  return limits;
}

ServedWorker::~ServedWorker() {
  // The worker ends when its input closes; one that does not goes with its process handle.
  child_.close_stdin();
}

bool ServedWorker::running() { return !child_.try_wait().has_value(); }

void ServedWorker::kill() { child_.kill(); }

// Hands out one line without its line feed. `line` is the text on Line and the reason on Failed;
// on End, TimedOut and TooLong it is left as it was. A full line already buffered is returned even
// when the limit has run out, since the buffer is searched before the clock is looked at.
LineEnd ServedWorker::read_line(std::string& line, milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::size_t scanned = 0;
  for (;;) {
    if (const auto end = buffer_.find('\n', scanned); end != std::string::npos) {
      line.assign(buffer_, 0, end);
      // Bytes after the line feed stay buffered for the next call.
      buffer_.erase(0, end + 1);
      return LineEnd::Line;
    }
    // The next search starts where this one ended: with 5,000 bytes searched and 8,192 more read,
    // only the new ones are looked at.
    scanned = buffer_.size();
    // The rest of the long line is still to come from the worker and would be read as a new line,
    // so callers end the worker on TooLong.
    if (buffer_.size() > kLineMost) {
      buffer_.clear();
      return LineEnd::TooLong;
    }
    // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would count as 0 and time out
    // early.
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left <= milliseconds(0)) return LineEnd::TimedOut;
    // The wait comes before the read because the read itself is given no time limit.
    const auto ready = platform::wait_for_input(child_.stdout_fd(), left);
    if (ready == platform::InputWait::NotYet) continue;
    if (ready == platform::InputWait::Failed) {
      line = "the model's output cannot be read";
      return LineEnd::Failed;
    }
    std::array<std::uint8_t, 8192> chunk{};
    std::size_t got = 0;
    if (auto ec = child_.read_some(chunk.data(), chunk.size(), got)) {
      line = ec.message();
      return LineEnd::Failed;
    }
    if (got == 0) {
      // The last line may lack its line feed.
      if (buffer_.empty()) return LineEnd::End;
      line = std::move(buffer_);
      // A string that was moved from has no promised content, so it is emptied before the next
      // call searches it.
      buffer_.clear();
      return LineEnd::Line;
    }
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
}

// Sends one request line and takes the next line as its answer. The id is the same for each
// request and is not compared with the answer, so the caller must hold the worker's mutex from
// request to answer.
Result<Json> ServedWorker::ask(const fs::path& picture, double conf, milliseconds limit) {
  const std::string request =
      Json{{"conf", conf}, {"id", 1}, {"path", picture.string()}}.dump() + "\n";
  if (child_.write_all(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))
    return fail(ErrorKind::Lost, std::string(kWorkerEnded));
  std::string line;
  switch (read_line(line, limit)) {
    case LineEnd::Line: break;
    case LineEnd::End: return fail(ErrorKind::Lost, std::string(kWorkerEnded));
    case LineEnd::TimedOut:
      // Its answer may still come, and would be taken for the next picture's.
      kill();
      return fail(ErrorKind::TimedOut, std::string(kDidNotAnswer));
    case LineEnd::TooLong: kill(); return fail(ErrorKind::Corrupt, std::string(kAnswerUnread));
    case LineEnd::Failed: return fail(ErrorKind::Io, std::move(line));
  }
  // Any JSON value passes here, an error object of the worker included; what it means is left to
  // the caller.
  auto answer = one_value(line);
  if (!answer) return fail(ErrorKind::Corrupt, std::string(kAnswerUnread));
  return std::move(*answer);
}

namespace {

// A new worker for `weights`, once it said it is ready.
Result<std::shared_ptr<ServedWorker>> start_served(const fs::path& data_dir,
                                                   const std::string& weights, milliseconds limit) {
  auto child = jobs::start_worker(
      {data_dir, "vision_serve", {weights}, data_dir, jobs::WorkerInput::Request, std::nullopt});
  if (!child) {
    if (child.error().kind == ErrorKind::Unavailable)
      return fail(ErrorKind::Unavailable, std::string(jobs::kNotInstalled));
    return fail(std::string(kDidNotStart) + child.error().message);
  }
  // Both ends are checked before the worker is wrapped: requests go through its input, and
  // read_line waits on its output descriptor.
  if (!child->stdin_open()) return fail("no input to the worker");
  if (child->stdout_fd() < 0) return fail("no output from the worker");
  auto worker = std::make_shared<ServedWorker>(std::move(*child), weights);
  std::string line;
  const LineEnd end = worker->read_line(line, limit);
  if (end == LineEnd::Failed) return fail(ErrorKind::Io, std::move(line));
  // A timeout, an ended output, an over-long line and a line that is no JSON all become null here,
  // and so end in the refusal at the bottom.
  const Json first = end == LineEnd::Line ? one_value(line).value_or(Json(nullptr)) : Json(nullptr);
  if (first.is_object()) {
    // Only {"ready": true} counts as loaded. {"error": "no memory"} fails with "no memory" as its
    // text, and {"ready": 1} with kDidNotLoad.
    const auto ready = first.find("ready");
    if (ready != first.end() && ready->is_boolean() && ready->get<bool>()) return worker;
  }
  worker->kill();
  if (first.is_object())
    if (const auto error = first.find("error"); error != first.end() && error->is_string())
      return fail(error->get<std::string>());
  return fail(std::string(kDidNotLoad));
}

}  // namespace

// Finds the name's slot or makes an empty one. It is shared, so a caller can go on holding its
// gate after remove() has taken it out of the map.
std::shared_ptr<ServedWorkers::Slot> ServedWorkers::slot(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& held = slots_[name];
  if (!held) held = std::make_shared<Slot>();
  return held;
}

Result<std::shared_ptr<ServedWorker>> ServedWorkers::worker_for(const fs::path& data_dir,
                                                                const std::string& name,
                                                                const std::string& weights,
                                                                const VisionLimits& limits) {
  const auto held = slot(name);
  // The gate lets one caller at a time start a worker for a name, so two pictures arriving
  // together load the model once. mutex_ is taken only for short steps, so other names are not
  // held up by a load.
  std::lock_guard gate(held->gate);
  std::shared_ptr<ServedWorker> current;
  {
    std::lock_guard lock(mutex_);
    current = held->worker;
  }
  if (current) {
    {
      // Waits for an answer in progress, so a change of weights does not kill the worker in the
      // middle of another caller's picture.
      std::lock_guard busy(current->mutex);
      if (current->weights() == weights && current->running()) return current;
      current->kill();
    }
    std::lock_guard lock(mutex_);
    // drop() or remove() may have emptied the slot while mutex_ was free. `current` still holds
    // the worker, so its destructor does not run under the lock.
    if (held->worker == current) held->worker.reset();
  }
  auto started = start_served(data_dir, weights, limits.load);
  // A failed start leaves the slot empty, and the next call tries again.
  if (!started) return started;
  std::lock_guard lock(mutex_);
  // A name removed while its model loaded keeps no worker: this one answers the picture that
  // started it and goes with it.
  if (const auto it = slots_.find(name); it != slots_.end() && it->second == held)
    held->worker = *started;
  return started;
}

// The pointers are compared so that a late failure of an old worker does not throw out the one
// that has since taken its place under the same name.
void ServedWorkers::drop(const std::string& name, const std::shared_ptr<ServedWorker>& worker) {
  std::lock_guard lock(mutex_);
  if (const auto it = slots_.find(name); it != slots_.end() && it->second->worker == worker)
    it->second->worker.reset();
}

void ServedWorkers::remove(const std::string& name) {
  std::shared_ptr<ServedWorker> worker;
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(name);
    if (it == slots_.end()) return;
    // The slot is left empty as well as unlisted, so a caller waiting at its gate finds no worker
    // there.
    worker = std::move(it->second->worker);
    slots_.erase(it);
  }
  if (!worker) return;
  // Waited for without mutex_, as an answer may take as long as its limit and the other names must
  // stay reachable.
  std::lock_guard busy(worker->mutex);
  worker->kill();
}

std::set<std::string> ServedWorkers::names() const {
  std::set<std::string> names;
  std::lock_guard lock(mutex_);
  // A name whose model is still loading, or whose worker was dropped, has a slot without a worker
  // and is left out.
  for (const auto& [name, held] : slots_)
    if (held->worker) names.insert(name);
  return names;
}

Result<Json> detect_on_served(ServedWorkers& workers, const fs::path& data_dir,
                              const std::string& name, const std::string& weights,
                              const fs::path& picture, double conf, const VisionLimits& limits) {
  auto worker = workers.worker_for(data_dir, name, weights, limits);
  if (!worker) return std::unexpected(std::move(worker.error()));
  Result<Json> answer;
  {
    std::lock_guard busy((*worker)->mutex);
    answer = (*worker)->ask(picture, conf, limits.answer);
  }
  // Done for each kind of failure, also those where ask() did not kill the worker, so the next
  // picture starts a fresh one. The pointer held here keeps the worker alive until this call
  // returns.
  if (!answer) workers.drop(name, *worker);
  return answer;
}

}  // namespace tavrin::service::page::vision
