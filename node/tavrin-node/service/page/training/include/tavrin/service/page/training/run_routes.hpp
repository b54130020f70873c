#pragma once
// The training runs' routes on this computer's own page: the run list and a new run, a run's
// stop, pause, resume, save now, move to the front and delete, its events, log tail, sample
// pictures and version records; the try of its checkpoint and the start of an export or a
// publish (version_routes.hpp). Every route answers only this computer (403 with an empty body).
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/service/page/training/run_queue.hpp"
#include "tavrin/service/page/training/version_workers.hpp"

namespace tavrin::service::page::training {

inline constexpr std::string_view kNotARun = "a run is a recipe and the dataset's folder";
inline constexpr std::string_view kRecipeTooLong = "a recipe is 64 KB at most";
inline constexpr std::string_view kNoDataFolder = "the dataset's folder is not on this computer";
inline constexpr std::string_view kNotRunning = "that run is not running";
inline constexpr std::string_view kNotWaiting = "that run is not waiting";
inline constexpr std::string_view kNoSuchRun = "no such run";
inline constexpr std::string_view kBusyRun =
    "this run is training, waiting or being put to work: stop it first";
// The most events one page of a run's events holds, and the most of its log's end shown.
inline constexpr std::size_t kEventsPage = 5000;
inline constexpr std::uint64_t kLogTail = 65'536;

// What the run routes work with: the data folder, where file and worker work runs, the run queue
// and the versions going on.
struct RunHandles {
  std::filesystem::path data;
  api::BlockingRunner blocking;
  std::shared_ptr<RunQueue> runs;
  std::shared_ptr<VersionWorkers> versions;
};

api::Router run_routes(const RunHandles& handles);

// The {id} of a run route, and its run folder when the id keeps the run-id rule and the folder
// is there.
std::string run_id_param(const api::Request& request);
std::optional<std::filesystem::path> existing_run_folder(const std::filesystem::path& data,
                                                         std::string_view id);

// The "name" of a sample: the first piece of the raw query that begins "name=", not decoded,
// kept when it is at most 40 characters of ASCII letters, digits, '-' and '.', beginning
// "step-" and ending ".jpg".
std::optional<std::string_view> sample_name(std::optional<std::string_view> query);

}  // namespace tavrin::service::page::training
