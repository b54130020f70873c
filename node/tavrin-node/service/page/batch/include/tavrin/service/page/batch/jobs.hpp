#pragma once
// Batch jobs, each a folder batch/<id> of the data folder holding its record meta.json and its
// worker's "worker.log": the bodies that make (read by its record table through json::read_body)
// and resume one, the checks of its two paths, and the
// reading and listing of the records, a job that no worker of this node follows any more settled as
// stopped when it is read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/json_record.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::batch {

// POST /batch/v1/jobs
struct Create {
  std::string name;
  std::string requests;  // the requests file, a whole path on this computer
  std::string result;    // where the answers go
  std::string model;     // empty: the worker chooses
  bool night = false;
};
// POST /batch/v1/jobs/{id}/resume
struct Resume {
  bool failed = false;
};

inline constexpr std::string_view kCreateRefused =
    "a job is a name, the requests file and where the answers go";
inline constexpr std::string_view kNoJob = "no such job";
inline constexpr std::string_view kNotGoing = "the job is not going";
inline constexpr std::string_view kGoing = "the job is going";
inline constexpr std::string_view kStopFirst = "stop the job first";
inline constexpr std::string_view kNameTheJob = "name the job";
inline constexpr std::string_view kNoModel = "no such model name";
inline constexpr std::string_view kFromOwnPage = "a job runs from this device's own page";
inline constexpr std::string_view kNotWhole = "give whole paths, from the root of the disk";
inline constexpr std::string_view kNoRequests = "the requests file is not on this computer";
inline constexpr std::string_view kNoResultFolder =
    "the folder of the result file is not on this computer";
inline constexpr std::string_view kResultIsFolder = "the result is a file, not a folder";
inline constexpr std::string_view kOverRequests = "the result may not be written over the requests";
inline constexpr std::string_view kAgentStopped =
    "the agent stopped while this job ran: resume it to go on";

inline constexpr std::size_t kNameMost = 80;
inline constexpr std::size_t kModelMost = 200;

inline constexpr auto kCreate =
    json::record("struct Create", json::field<&Create::name>("name"),
                 json::field<&Create::requests>("requests"), json::field<&Create::result>("result"),
                 json::field<&Create::model>("model", json::Need::Default),
                 json::field<&Create::night>("night", json::Need::Default));
// An empty body, or one that does not read, asks for no redo of the failed requests.
Resume read_resume(std::string_view body);

// 1 to 40 bytes, each a lower-case ASCII letter, a digit or "-": the form of every job id in a
// path.
bool is_batch_id(std::string_view text);

// True when the model name may go to the worker (empty included): at most 200 bytes, no control
// character.
bool good_model_name(std::string_view model);

// None when the two paths (trimmed) may be the job's, else the message of the first check they
// fail: both whole paths (beginning with "/"); the requests an existing file; the result's folder
// an existing folder, the result itself no folder; the two not one file, compared once resolved
// (when both resolve) and as they are written, component by component.
std::optional<std::string_view> check_batch_paths(std::string_view requests,
                                                  std::string_view result);

// <data>/batch
std::filesystem::path batch_folder(const std::filesystem::path& data_dir);

// The job's meta.json (null when it is missing or does not read). A job "running" or "waiting"
// that `running` does not hold has lost its worker with the node that ran it: it is read again
// under the job's lock and, still so, made "stopped" with `kAgentStopped` and the time, and
// written back.
nlohmann::ordered_json read_batch_meta(const std::filesystem::path& data_dir,
                                       const jobs::RunningJobs& running, std::string_view id);

// Every job folder with the id form and a record, {"id", "meta"}, newest "created" first (jobs
// without one last, equal ones in the folder's order).
nlohmann::ordered_json list_batch_jobs(const std::filesystem::path& data_dir,
                                       const jobs::RunningJobs& running);

}  // namespace tavrin::service::page::batch
