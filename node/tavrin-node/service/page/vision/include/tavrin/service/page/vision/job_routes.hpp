#pragma once
// The vision jobs and the video streams of this device's own page. A vision job fills a data set
// from a camera, an address or a video ("/data/v1/sets/{id}/gather"), labels its pictures with a
// model (".../autolabel") or tests a model against a gate ("/vision/v1/evaluate"); the jobs are
// listed, stopped, and an evaluation's report and pictures served ("/vision/v1/jobs"). A video
// stream ("/vision/v1/streams") is read by a model in a worker of its own, which keeps its counts
// and latest frame and may send what it sees on to an address. Every route answers only this
// computer (403 with an empty body otherwise); file and worker work runs on the blocking runner.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::vision {

inline constexpr std::string_view kNoDataSet = "no such data set, or its folder is gone";
inline constexpr std::string_view kGiveSource =
    "give the camera's number, its address or a video file";
inline constexpr std::string_view kNameLabeller = "name the model that labels";
inline constexpr std::string_view kNameModelAndPictures =
    "name the model and the pictures it is tested on";
inline constexpr std::string_view kOnlyTrainedHeldBack =
    "only a trained run has pictures it held back";
inline constexpr std::string_view kGateIsRules = "a gate is a list of rules";
inline constexpr std::string_view kJobNotRunning = "that job is not running";
inline constexpr std::string_view kNoSuchJob = "no such job";
inline constexpr std::string_view kNoReportYet = "no report yet";

inline constexpr std::string_view kGiveStream =
    "give the stream's name, source and the run whose model reads it";
inline constexpr std::string_view kStreamNameAndSource =
    "a stream has a name and a source: a camera's number, an address or a file";
inline constexpr std::string_view kSendToHttp = "what is seen is sent to an http or https address";
inline constexpr std::string_view kStreamModelKind =
    "a stream is read by a detector, a segmenter or a classifier";
inline constexpr std::string_view kStreamBeingRead = "the stream is being read";
inline constexpr std::string_view kStreamNotRead = "the stream is not being read";
inline constexpr std::string_view kStopStreamFirst = "the stream is being read: stop it first";
inline constexpr std::string_view kNoSuchStream = "no such stream";
inline constexpr std::string_view kAgentStopped = "the agent stopped while it was reading";

// The newest this many vision jobs are listed.
inline constexpr std::size_t kVisionJobsListed = 50;
// A gate holds at most this many rules.
inline constexpr std::size_t kGateRulesMost = 20;
// A stream's zones are kept when their compact text is shorter than this.
inline constexpr std::size_t kZonesBelow = 20'000;
// A source, a stream's send address: at most this many bytes.
inline constexpr std::size_t kSourceMost = 500;

// ---- the rules of the requests

// A source as a job keeps it: trimmed, 1 to 500 bytes, no control character; none otherwise.
std::optional<std::string> usable_source(std::string_view source);
// Seconds between two kept pictures: the given value from 0 to 3600, else 2.
double gather_every(std::optional<double> every);
// Pictures kept at most: the given number, 500 when none, within 1 to 20000.
std::uint32_t gather_most(std::optional<std::uint32_t> most);
// Minutes of gathering: the given value when above 0 and finite, at most 1440; else 30.
double gather_minutes(std::optional<double> minutes);
// The classes to label: each trimmed, the empty ones and those with a ',' dropped, the first 200.
std::vector<std::string> used_classes(const std::vector<std::string>& classes);
// The least confidence of a kept label: the given one within 0.01 to 0.99, else 0.35.
double autolabel_conf(std::optional<double> conf);
// A picture of a report by its name as the query gives it: 4 to 64 bytes of ASCII letters,
// digits, '-' and '.', ending ".jpg", without "..".
bool is_report_picture(std::string_view name);

// ---- the routes

struct JobRouteHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
  // The workers of the routes' kind: the vision jobs' (at most four at once) or the streams' (one
  // a stream). The router makes its own when none is given; each reader holds it until it has
  // settled its job.
  std::shared_ptr<jobs::RunningJobs> running;
};

api::Router vision_job_routes(JobRouteHandles handles);
api::Router streams_routes(JobRouteHandles handles);

}  // namespace tavrin::service::page::vision
