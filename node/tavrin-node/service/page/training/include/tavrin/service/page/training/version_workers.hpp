#pragma once
// A training run's checkpoint made into a named version by the worker package's publish module:
// an export takes the model out as a file under <run>/exported, a publish joins a language run
// with its base model under <run>/published. Each runs in the background, its record kept in
// <run>/export.json or <run>/publish.json (written whole at every change) by the reader of its
// output; at most one export and one publish of a run go on at once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kExportGoing = "this version is being taken out already";
inline constexpr std::string_view kPublishGoing = "this version is being made already";
inline constexpr std::string_view kNoCheckpoint = "this run saved no checkpoint yet";
inline constexpr std::string_view kNameTheVersion = "give the version a name";
inline constexpr std::string_view kNoBaseModel =
    "this run started from no base model: only a language run on a base model is joined";
inline constexpr std::string_view kStoppedWhileVersioned =
    "the agent stopped while it was being made: begin again";

// A version's name: trimmed, lower case, every character but an ASCII letter or digit made '-',
// runs of '-' and those at the ends dropped, at most 48 characters. Empty: no name.
std::string version_name(std::string_view text);

// The bits a publish is made at: 5, 6, 8 or 16 as asked, 4 for anything else.
unsigned publish_bits(unsigned asked);

// The reader of an export or a publish (`which`): its stage, "done" with the file made, a failure;
// a worker that ends while it runs failed, its words in "<which>.log".
jobs::ReaderRow export_reader(std::string which);

// The workers of the versions going on, keyed "export:<run id>" and "publish:<run id>". A key is
// taken before its worker starts (a start that fails frees it) and is then held by the worker's
// entry until its output ends, so that two starts of one version at once cannot both go. Made
// shared (as the routes hold it), the object lasts until the last of its workers' readers ends,
// whoever let it go first.
class VersionWorkers : public std::enable_shared_from_this<VersionWorkers> {
 public:
  explicit VersionWorkers(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Starts the worker; none when it started, else the refusal's text (the route's 409).
  std::optional<std::string> start_export(const std::string& id, const std::filesystem::path& run,
                                          std::string_view name);
  std::optional<std::string> start_publish(const std::string& id, const std::filesystem::path& run,
                                           std::string_view name, unsigned bits);

  // <run>/<action>.json as the panel is to see it: null when missing or no JSON; a "running"
  // record whose worker this node does not hold reads as failed (the node stopped meanwhile).
  nlohmann::ordered_json read_record(std::string_view action, std::string_view id,
                                     const std::filesystem::path& run) const;
  // The export record with "file": its "path" relative to the data folder, when it lies in it.
  nlohmann::ordered_json read_export_record(std::string_view id) const;

 private:
  // Takes the key for a start; false when a start or a worker holds it.
  bool reserve(const std::string& key);
  bool held(const std::string& key) const;
  std::optional<std::string> run_worker(const std::string& key, std::string_view action,
                                        const std::string& id, const std::filesystem::path& run,
                                        std::vector<std::string> args,
                                        nlohmann::ordered_json record);
  std::filesystem::path data_dir_;
  jobs::JobSet keys_;  // the starts under way
  jobs::RunningJobs processes_;
};

}  // namespace tavrin::service::page::training
