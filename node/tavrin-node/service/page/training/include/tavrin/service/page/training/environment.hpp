#pragma once
// The training environment as the panel sees it: the state of its making in "train-env.json", one
// flag of this process set while a making goes on, the start of a making on a thread of its own,
// and what the worker module "tavrin_train.environment" says the interpreter has.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/training/python_env.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kBeingMade = "the training environment is being made already";
inline constexpr std::string_view kStoppedWhileMade =
    "the agent stopped while it was being made: begin again";

// Sets the flag and writes the first running state, then makes the environment on a thread of its
// own, which writes the end ("done", or "failed" with the message) and clears the flag. Errors:
// ErrorKind::Precondition with `kBeingMade` while a making goes on (nothing changes);
// ErrorKind::Io when the thread cannot start (the flag is cleared again).
[[nodiscard]] Result<void> start_environment_install(const std::filesystem::path& data_dir,
                                                     const EnvironmentSources& sources);

// Whether a making goes on in this process.
bool environment_being_made();

// "train-env.json" as the panel is to see it: null when missing or unreadable; a "running" state
// that no making of this process writes is one a stopped node left, and reads as "failed".
nlohmann::ordered_json read_environment_state(const std::filesystem::path& data_dir);

// How long the interpreter's report may take: the plain one, and the one that also measures the
// environment's disk use.
struct CheckLimits {
  std::chrono::milliseconds plain{20'000};
  std::chrono::milliseconds sized{90'000};
};

// Runs "tavrin_train.environment" ("--size" with `size`) and gives the one JSON value it printed;
// none when the worker is not found or does not start, when it runs past its limit (it is killed),
// or when its output is not one JSON value (at most 16 MiB is read). The exit status does not
// count. Blocking.
std::optional<nlohmann::ordered_json> environment_check(const std::filesystem::path& data_dir,
                                                        bool size, CheckLimits limits = {});

}  // namespace tavrin::service::page::training
