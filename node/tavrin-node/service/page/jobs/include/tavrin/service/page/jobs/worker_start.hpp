#pragma once
// Starting a module of the worker package "tavrin_train" as a child process: the package found by
// the device's lookup, its interpreter and environment from the device's worker command, and what
// every start adds to them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::service::page::jobs {

inline constexpr std::string_view kNotInstalled =
    "the training environment is not installed on this computer";

enum class WorkerInput {
  Discard,      // reads as empty
  StopOnClose,  // a pipe; the worker ends when the node closes it (`TAVRIN_STOP_ON_STDIN`)
  Request,      // a pipe the starter writes a request to
};

struct WorkerStart {
  // The node's data folder; empty when it is not known (no portable interpreter, no token).
  std::filesystem::path data_dir;
  // "" runs the package itself, anything else "tavrin_train." followed by it.
  std::string module;
  std::vector<std::string> args;
  // The worker's working folder: one the node owns (the job folder, else the data folder). With
  // `-m`, Python would import a module planted in the folder it runs in.
  std::filesystem::path folder;
  WorkerInput input = WorkerInput::Discard;
  // The worker's standard error, created or emptied (written on at its end with `log_appended`);
  // discarded when none or when it cannot be made.
  std::optional<std::filesystem::path> log;
  bool log_appended = false;
};

// What a few starters add: the one-shot calls that name the module themselves, and those that hand
// the worker more of its environment.
struct WorkerExtras {
  // `WorkerStart::args` already begin with "-m" and the module.
  bool module_in_args = false;
  // "NAME=value" entries added to the worker's environment.
  std::vector<std::string> env;
};

// The started worker, its standard output piped. Errors: ErrorKind::Unavailable with
// `kNotInstalled` when the package is not found; ErrorKind::Invalid when there is no folder to run
// in; otherwise the system's text of the failed start (ErrorKind::Io).
[[nodiscard]] Result<platform::ChildProcess> start_worker(const WorkerStart& start,
                                                          const WorkerExtras& extras = {});

}  // namespace tavrin::service::page::jobs
