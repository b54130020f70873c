#pragma once
// The start of a vision job (a gathering, an auto-labeling or an evaluation): its folder under
// <data>/vision/jobs, its worker started and listed with the others of its kind (four at most),
// and its output followed by the vision jobs' reader.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::vision {

// The vision jobs' limit: at most four run at once.
inline constexpr std::size_t kVisionJobsMost = 4;

struct VisionJob {
  std::filesystem::path data_dir;
  std::string kind;  // "gather", "autolabel" or "evaluate"
  std::string set;
  std::string module;  // "gather", "autolabel", "vision_eval"
  std::vector<std::string> args;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();  // the kind's own keys
  // Evaluations only: the gate, written to the job's "gate.json"; the worker's arguments then end
  // with "--out" <job folder>/report and "--gate" <job folder>/gate.json.
  std::optional<nlohmann::ordered_json> gate;
};
// <data>/vision/jobs
std::filesystem::path vision_jobs_folder(const std::filesystem::path& data_dir);
// Starts a vision job; its id, or the refusal (Unavailable: no package; Precondition: four run
// already; Failed).
[[nodiscard]] Result<std::string> start_vision_job(std::shared_ptr<jobs::RunningJobs> running,
                                                   VisionJob job);

// The vision jobs' reader: "done" ends the job with the line as its result, "failed" with its
// text, every other event is kept as the last; a worker that ends without its closing line leaves
// the job stopped.
jobs::ReaderRow vision_job_reader();

// The video streams' reader: what the stream opened with, its counts at each tick, a send that
// failed, its end (stopped when a stop asked it); a stream whose worker ends while it runs broke
// off, unless a stop asked it.
jobs::ReaderRow stream_reader();

}  // namespace tavrin::service::page::vision
