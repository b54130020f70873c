// Batch jobs' bodies, path checks and records.
#include "tavrin/service/page/batch/jobs.hpp"

#include <algorithm>

#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/consensus/state/device_records.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"

namespace tavrin::service::page::batch {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kResume =
    json::record("struct Resume", json::field<&Resume::failed>("failed", json::Need::Default));

// These are the same two states that the reader's `at_end` settles. A job in any other state has
// already ended and keeps its record as it is.
bool state_is_going(const jobs::JobState& meta) {
  return meta.state == "running" || meta.state == "waiting";
}

// A path with a NUL byte names no file: the system would read it only up to that byte.
bool names_a_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

}  // namespace

Resume read_resume(std::string_view body) {
  if (body.empty()) return {};
  return json::read_body<Resume>(body, kResume).value_or(Resume{});
}

// With no "/" and no "." allowed, an id joined to the batch folder always names a direct child of
// it, never the folder above.
bool is_batch_id(std::string_view text) {
  return !text.empty() && text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool good_model_name(std::string_view model) {
  // The limit counts bytes, not characters: 100 letters of two bytes each just fit.
  return model.size() <= kModelMost && !count_characters(model).second;
}

std::optional<std::string_view> check_batch_paths(std::string_view requests,
                                                  std::string_view result) {
  if (!requests.starts_with('/') || !result.starts_with('/')) return kNotWhole;
  const fs::path from(requests), to(result);
  // The NUL check stands before the disk is asked, since the system would look up only the part
  // before that byte and could find another file.
  if (!names_a_file(requests) || !jobs::is_file(from)) return kNoRequests;
  // The root names no file, and has no folder above it.
  if (!names_a_file(result) || !to.has_relative_path() || !jobs::is_folder(to.parent_path()))
    return kNoResultFolder;
  if (jobs::is_folder(to)) return kResultIsFolder;
  // The error codes keep `canonical` from throwing. It needs a path that exists, and a result not
  // yet written has none, so that case skips the resolved comparison.
  std::error_code ec_from, ec_to;
  const fs::path real_from = fs::canonical(from, ec_from), real_to = fs::canonical(to, ec_to);
  // Resolving catches one file under two names, such as a result that is a symbolic link to the
  // requests.
  if (!ec_from && !ec_to && real_from == real_to) return kOverRequests;
  // This still holds when a path didn't resolve. Comparing by component makes "/a//b" and "/a/b"
  // equal, where comparing the texts would not.
  if (from == to) return kOverRequests;
  return std::nullopt;
}

fs::path batch_folder(const fs::path& data_dir) { return data_dir / "batch"; }

Json read_batch_meta(const fs::path& data_dir, const jobs::RunningJobs& running,
                     std::string_view id) {
  // `state_is_going` picks the records that may need settling and the function after it makes the
  // change, so a job that ended by itself never gets the agent's message.
  return jobs::read_settled_state(batch_folder(data_dir) / id / "meta.json", running, id,
                                  state_is_going, [](Json& meta) {
                                    meta["state"] = "stopped";
                                    meta["why"] = kAgentStopped;
                                    meta["ended"] = now_unix_ms();
                                  });
}

// Each record is read through `read_batch_meta`, so listing may also write: a job that lost its
// worker is settled on disk as it is listed.
Json list_batch_jobs(const fs::path& data_dir, const jobs::RunningJobs& running) {
  // A name that is not UTF-8 reads with replaced bytes, which no id has.
  return jobs::list_job_folders(
      batch_folder(data_dir),
      [&](const fs::path&, const std::string& id) {
        // A folder without the id form gives null here and its meta.json isn't read, so nothing in
        // it is settled or rewritten.
        return is_batch_id(id) ? read_batch_meta(data_dir, running, id) : Json();
      },
      [](auto& entries) { consensus::state::device::sort_batch_jobs(entries); });
}

}  // namespace tavrin::service::page::batch
