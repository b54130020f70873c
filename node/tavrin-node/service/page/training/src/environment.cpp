// The training environment's state, the thread that makes it, and the interpreter's report.
#include "tavrin/service/page/training/environment.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tavrin/common/json.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Set while a making goes on in this process; only exchanged, so that of two starts at the same
// moment exactly one wins.
std::atomic<bool> environment_making{false};

// The most of the report that is kept: more is no report.
constexpr std::size_t kReportMost = 16u << 20;

fs::path state_file(const fs::path& data_dir) { return data_dir / "train-env.json"; }

void environment_making_thread(const fs::path& data_dir, std::int64_t started,
                               const EnvironmentSources& sources) {
  auto made = prepare_python_env(data_dir, started, sources);
  // The flag is still set, so the running state reads back as it is.
  Json state = read_environment_state(data_dir);
  if (!state.is_object()) state = Json::object();
  state["ended"] = now_unix_ms();
  if (made) {
    state["state"] = "done";
    state["why"] = nullptr;
  } else {
    state["state"] = "failed";
    state["why"] = made.error().message;
  }
  (void)jobs::write_json_atomic(state_file(data_dir), state);
  environment_making.exchange(false);
}

}  // namespace

bool environment_being_made() { return environment_making.load(); }

Result<void> start_environment_install(const fs::path& data_dir,
                                       const EnvironmentSources& sources) {
  if (environment_making.exchange(true))
    return fail(ErrorKind::Precondition, std::string(kBeingMade));
  const std::int64_t started = now_unix_ms();
  env_progress(data_dir, started, 1, "python");
  try {
    std::thread(environment_making_thread, data_dir, started, sources).detach();
  } catch (const std::system_error& e) {
    environment_making.exchange(false);
    return fail(ErrorKind::Io,
                fmt::format("the training environment's making did not start: {}", e.what()));
  }
  return {};
}

Json read_environment_state(const fs::path& data_dir) {
  Json state = jobs::read_json_file(state_file(data_dir));
  // A running state with no making here was left by a node that ended during it.
  if (state.is_object() && state.contains("state") && state["state"] == "running" &&
      !environment_making.load()) {
    state["state"] = "failed";
    state["why"] = std::string(kStoppedWhileMade);
  }
  return state;
}

std::optional<Json> environment_check(const fs::path& data_dir, bool size, CheckLimits limits) {
  jobs::WorkerStart start{data_dir,    "environment", {}, data_dir, jobs::WorkerInput::Discard,
                          std::nullopt};
  if (size) start.args.emplace_back("--size");
  auto child = jobs::start_worker(start);
  if (!child) return std::nullopt;
  // The output is read while the worker runs, so that one printing more than a pipe holds is not
  // stalled until its limit.
  platform::OutputPipe pipe = child->take_output();
  std::string output;
  bool over = false;
  std::thread reader([&] {
    std::uint8_t buffer[16384];
    for (;;) {
      std::size_t got = 0;
      if (pipe.read_some(buffer, sizeof buffer, got) || got == 0) break;
      if (output.size() + got > kReportMost)
        over = true;
      else
        output.append(reinterpret_cast<const char*>(buffer), got);
    }
  });
  const auto limit = size ? limits.sized : limits.plain;
  const auto began = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended) {
    if (child->try_wait()) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() - began >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    child->kill();
    child->wait();
  }
  // The worker's group is gone, so its output closes and the reader ends.
  reader.join();
  if (!ended || over) return std::nullopt;
  auto value = json::read_document(trim_unicode(output), [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace tavrin::service::page::training
