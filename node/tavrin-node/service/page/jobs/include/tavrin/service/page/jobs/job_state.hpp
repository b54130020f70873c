#pragma once
// What the state file of every job holds whatever its kind, as the jobs' machinery reads it: the
// state the job is in and whether a stop was asked. A kind keeps keys of its own beside these
// (what the job does, its counts, why it ended); reading passes over them and they stay in the
// file as they are.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::jobs {

struct JobState {
  std::string state;  // "running", "stopped", "failed", ... as the kind names them; empty: none
  // Whether a stop was asked and the worker's input is closed; null or missing: none asked, as a
  // batch job's state says it.
  std::optional<bool> stopping;

  bool stop_asked() const { return stopping.value_or(false); }
};

// A state as its record: an object whose keys may all be missing. A key of the record with a value
// of another type is refused, Invalid, with the reader's words and where it stands.
[[nodiscard]] Result<JobState> read_job_state(std::string_view text);

// The state file as its record: NotFound when the file is missing or unreadable, else the
// record's refusal with the file's name in front.
[[nodiscard]] Result<JobState> read_job_state_file(const std::filesystem::path& file);

// A state file read once, as its JSON value (null when it does not read, as `read_json_file`
// gives it) and as its record (`read_job_state_file`).
struct StateFile {
  nlohmann::ordered_json value;
  Result<JobState> state;
};
StateFile read_state_file(const std::filesystem::path& file);

}  // namespace tavrin::service::page::jobs
