// The vision jobs: gathering, auto-labeling and evaluation started, listed and stopped, and an
// evaluation's report and pictures served.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "job_answers.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/consensus/state/device_records.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/vision/job_bodies.hpp"
#include "tavrin/service/page/vision/job_routes.hpp"
#include "tavrin/service/page/vision/job_start.hpp"
#include "tavrin/service/page/vision/routes.hpp"
#include "tavrin/service/page/vision/served_list.hpp"

namespace tavrin::service::page::vision {

namespace {

// A report and its pictures are read whole, up to this.
constexpr std::uint64_t kReportFileMost = 64ull << 20;
// Counts the names kept by used_classes, not those sent.
constexpr std::size_t kClassesMost = 200;

}  // namespace

// Trims first, then checks, so blanks around an address do not count towards kSourceMost, which is
// in bytes. The result is a copy, because the trimmed view points into the caller's text.
std::optional<std::string> usable_source(std::string_view source) {
  const std::string_view trimmed = trim_unicode(source);
  if (trimmed.empty() || trimmed.size() > kSourceMost || count_characters(trimmed).second)
    return std::nullopt;
  return std::string(trimmed);
}

// A value out of range gives the default, not the nearest bound: 4000 becomes 2.0, while 0 and
// 3600 are kept. NaN fails both comparisons and becomes 2.0 too.
double gather_every(std::optional<double> every) {
  return every && *every >= 0 && *every <= 3600 ? *every : 2.0;
}

// Here the nearest bound is taken: 0 becomes 1, 50'000 becomes 20'000, and only a missing value
// gives 500.
std::uint32_t gather_most(std::optional<std::uint32_t> most) {
  return std::clamp<std::uint32_t>(most.value_or(500), 1, 20'000);
}

// Zero, negative and non-finite values mean the default of 30, while a finite value too large is
// cut: 2000 becomes 1440.
double gather_minutes(std::optional<double> minutes) {
  if (!minutes || !std::isfinite(*minutes) || *minutes <= 0) return 30.0;
  return std::min(*minutes, 1440.0);
}

// Keeps the order and any duplicates. Names holding a comma are left out because autolabel joins
// the list with commas, where such a name would turn into two: " cat ", "", "a,b", "dog" gives
// "cat", "dog".
std::vector<std::string> used_classes(const std::vector<std::string>& classes) {
  std::vector<std::string> used;
  for (const auto& name : classes) {
    const std::string_view trimmed = trim_unicode(name);
    if (trimmed.empty() || trimmed.find(',') != std::string_view::npos) continue;
    used.emplace_back(trimmed);
    if (used.size() == kClassesMost) break;
  }
  return used;
}

double autolabel_conf(std::optional<double> conf) { return usable_conf(conf).value_or(0.35); }

// The name becomes the last part of a path in picture(), so no slash is let through, and ".." is
// refused apart because single dots are allowed. "val-3.jpg" passes; "a_b.jpg" and "../a.jpg" do
// not.
bool is_report_picture(std::string_view name) {
  if (name.size() < 4 || name.size() > 64 || !name.ends_with(".jpg")) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

namespace {

// The common end of the three handlers that start a job: the new job's id, or the refusal that
// fits the error.
Response started(const Result<std::string>& job) {
  if (!job) return jobs::refusal(job.error());
  return api::json_reply_no_store(200, Json{{"id", *job}});
}

// The set is looked up before the body is read, so an unknown set answers 404 whatever the body
// holds. Numbers out of range are brought into range and not refused; only a missing or unusable
// source is.
Response gather(const JobRouteHandles& h, const Request& request) {
  const std::string set = jobs::path_param(request, "id");
  const auto folder = data::dataset_folder(h.data, set);
  if (!folder) return refuse(404, kNoDataSet);
  const auto asked = json::read_body<Gather>(request.message.body(), kGather);
  if (!asked) return refuse(400, kGiveSource);
  const auto source = usable_source(asked->source);
  if (!source) return refuse(400, kGiveSource);
  const double every = gather_every(asked->every);
  const std::uint32_t most = gather_most(asked->most);
  const double minutes = gather_minutes(asked->minutes);
  VisionJob job{h.data, "gather", set, "gather", {}, Json::object(), std::nullopt};
  job.args = {*source,
              "--out",
              folder->string(),
              "--every",
              plain_decimal(every),
              "--most",
              std::to_string(most),
              "--minutes",
              plain_decimal(minutes)};
  // A bare flag: it is there or not, and takes no value.
  if (asked->motion) job.args.emplace_back("--motion");
  // The record holds the values the worker was given, after defaults and bounds, and not those of
  // the request.
  job.meta["source"] = *source;
  job.meta["every"] = every;
  job.meta["motion"] = asked->motion;
  job.meta["most"] = most;
  job.meta["minutes"] = minutes;
  return started(start_vision_job(h.running, std::move(job)));
}

Response autolabel(const JobRouteHandles& h, const Request& request) {
  const std::string set = jobs::path_param(request, "id");
  const auto folder = data::dataset_folder(h.data, set);
  if (!folder) return refuse(404, kNoDataSet);
  const auto asked = json::read_body<Autolabel>(request.message.body(), kAutolabel);
  if (!asked) return refuse(400, kNameLabeller);
  // The result carries its own HTTP status: on 200 `text` is what the worker is given as its
  // model, otherwise `refusal` is passed on as it is.
  const Weights weights = model_weights(h.data, asked->model);
  if (weights.status != 200) return refuse(weights.status, weights.refusal);
  const std::vector<std::string> classes = used_classes(asked->classes);
  const double conf = autolabel_conf(asked->conf);
  VisionJob job{h.data, "autolabel", set, "autolabel", {}, Json::object(), std::nullopt};
  job.args = {folder->string(), "--model", weights.text, "--conf", plain_decimal(conf)};
  // The names travel as one argument, such as "cat,dog". With none left the flag is omitted, so a
  // request whose names were all dropped runs like one that named none.
  if (!classes.empty())
    job.args.insert(job.args.end(), {"--classes", fmt::format("{}", fmt::join(classes, ","))});
  if (asked->all) job.args.emplace_back("--all");
  // The model is recorded as the request named it, not as the weights it was resolved to.
  job.meta["model"] = asked->model;
  job.meta["classes"] = classes;
  job.meta["conf"] = conf;
  job.meta["all"] = asked->all;
  return started(start_vision_job(h.running, std::move(job)));
}

// Evaluates a model on one of two kinds of pictures: those its own training run held back, passed
// as a list file, or those of a data set, passed as a folder.
Response evaluate(const JobRouteHandles& h, const Request& request) {
  const auto asked = json::read_body<Evaluate>(request.message.body(), kEvaluate);
  if (!asked) return refuse(400, kNameModelAndPictures);
  const Weights weights = model_weights(h.data, asked->model);
  if (weights.status != 200) return refuse(weights.status, weights.refusal);
  const bool ready = asked->model.starts_with(kReadyPrefix);
  std::string pictures_flag = "--folder";
  fs::path pictures;
  if (asked->held_back) {
    // A ready model has no run folder here, so there is no list of held-back pictures to use.
    if (ready) return refuse(409, kOnlyTrainedHeldBack);
    pictures_flag = "--list";
    // With ready models turned away above, the model's name serves as the name of its run folder.
    // A run without this list gets the same refusal as a ready model.
    pictures = training::runs_folder(h.data) / asked->model / "out" / "layout" / "val.txt";
    std::error_code ec;
    if (!fs::is_regular_file(pictures, ec)) return refuse(409, kOnlyTrainedHeldBack);
  } else {
    const auto folder = data::dataset_folder(h.data, asked->set);
    if (!folder) return refuse(404, kNoDataSet);
    pictures = *folder;
  }
  // One rule that is not an object, or one rule too many, refuses the whole gate; no rule is
  // silently skipped.
  if (asked->gate.size() > kGateRulesMost ||
      !std::all_of(asked->gate.begin(), asked->gate.end(),
                   [](const Json& rule) { return rule.is_object(); }))
    return refuse(400, kGateIsRules);
  Json gate = Json::array();
  for (const Json& rule : asked->gate) gate.push_back(by_key(rule));
  // The gate is copied into the job here and moved into the record below, so this line must come
  // before that move.
  VisionJob job{h.data, "evaluate", asked->set, "vision_eval", {}, Json::object(), gate};
  job.args = {weights.text, pictures_flag, pictures.string()};
  job.meta["model"] = asked->model;
  job.meta["held_back"] = asked->held_back;
  job.meta["gate"] = std::move(gate);
  return started(start_vision_job(h.running, std::move(job)));
}

// Besides listing, this settles stale jobs: one recorded as "running" whose id is not in the
// running list is shown as "stopped".
Response list_jobs(const JobRouteHandles& h, const Request&) {
  auto list = jobs::list_job_folders(
      vision_jobs_folder(h.data),
      [&](const fs::path& folder, const std::string& id) {
        // A job that no worker of this node runs any more (the node restarted) ended unseen.
        return jobs::read_listed_state(
            folder / "meta.json", *h.running, id,
            [](const jobs::JobState& s) { return s.state == "running"; },
            [](Json& s) { s["state"] = "stopped"; });
      },
      [](auto& entries) {
        consensus::state::device::sort_created_jobs(entries, "started");
        // Cut only after sorting, so that the sort order, not the order in which folders were
        // found, decides which jobs are kept.
        if (entries.size() > kVisionJobsListed) entries.resize(kVisionJobsListed);
      });
  return api::json_reply_no_store(200, Json{{"jobs", std::move(list)}});
}

// The id only serves to look up a running job and no path is built from it, so it is not checked
// for its form as in report(). A 204 says that the input was closed, not that the worker has
// ended.
Response stop(const JobRouteHandles& h, const Request& request) {
  // The worker ends once its input is closed; the job stays listed until its output has ended.
  if (!h.running->close_input(jobs::path_param(request, "id"))) return refuse(404, kJobNotRunning);
  return empty(204);
}

Response report(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  // Checked before the id becomes part of a path. A malformed id and a report that cannot be read
  // both answer 404, with different texts.
  if (!jobs::is_plain_id(id)) return refuse(404, kNoSuchJob);
  auto bytes =
      read_file(vision_jobs_folder(h.data) / id / "report" / "report.json", kReportFileMost);
  if (!bytes) return refuse(404, kNoReportYet);
  return bytes_reply(*bytes, "application/json");
}

Response picture(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  const auto name = jobs::query_value(jobs::query_of(request), "name");
  // A missing or unfit name, a malformed id and an unreadable picture all give the same empty 404,
  // so the reply does not tell them apart.
  if (!name || !is_report_picture(*name) || !jobs::is_plain_id(id)) return empty(404);
  auto bytes =
      read_file(vision_jobs_folder(h.data) / id / "report" / std::string(*name), kReportFileMost);
  if (!bytes) return empty(404);
  return bytes_reply(*bytes, "image/jpeg");
}

}  // namespace

api::Router vision_job_routes(JobRouteHandles handles) {
  // Gathering and auto-labeling take their set's id from the path, while evaluation reads its set
  // from the body, as it may run without one. The table is static, so it outlives this call.
  static constexpr std::array<JobRoute, 7> kRoutes{{
      {http::verb::post, "/data/v1/sets/{id}/gather", gather},
      {http::verb::post, "/data/v1/sets/{id}/autolabel", autolabel},
      {http::verb::post, "/vision/v1/evaluate", evaluate},
      {http::verb::get, "/vision/v1/jobs", list_jobs},
      {http::verb::post, "/vision/v1/jobs/{id}/stop", stop},
      {http::verb::get, "/vision/v1/jobs/{id}/report", report},
      {http::verb::get, "/vision/v1/jobs/{id}/file", picture},
  }};
  return job_routes(std::move(handles), kRoutes);
}

}  // namespace tavrin::service::page::vision
