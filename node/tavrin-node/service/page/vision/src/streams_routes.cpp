// The video streams: made, listed, started, stopped and deleted, their latest frame served. Each
// stream has at most one worker, which reads the source through the stream's model, keeps the
// latest frame in the stream's folder and prints its counts; a reader thread of its own keeps the
// stream's record from them.
#include <algorithm>
#include <array>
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
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/consensus/state/device_records.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/vision/job_bodies.hpp"
#include "tavrin/service/page/vision/job_routes.hpp"
#include "tavrin/service/page/vision/job_start.hpp"
#include "tavrin/service/page/vision/routes.hpp"
#include "tavrin/service/page/vision/served_list.hpp"

namespace tavrin::service::page::vision {

namespace {

// A stream's name is kept to this many characters.
constexpr std::size_t kStreamNameMost = 80;
// The latest frame is read whole, up to this.
constexpr std::uint64_t kFrameMost = 64ull << 20;

fs::path streams_folder(const fs::path& data) { return data / "streams"; }

// The folder of the stream `id`; none for an id that is not plain or a stream that is not there.
std::optional<fs::path> stream_folder(const JobRouteHandles& h, const std::string& id) {
  if (!jobs::is_plain_id(id)) return std::nullopt;
  fs::path folder = streams_folder(h.data) / id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::string text_or_empty(const Json& meta, const char* key) {
  if (!meta.is_object()) return {};
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stream's record; one that a node which has ended left "running" is settled as stopped, in
// its file too. It is read and settled under the record's lock, and the reader leaves the stream's
// place only once it has written its last word, so that word is never undone here.
Json read_stream_meta(const JobRouteHandles& h, const std::string& id, const fs::path& folder) {
  const fs::path path = folder / "meta.json";
  const auto lock = jobs::job_lock(path);
  std::lock_guard hold(*lock);
  Json meta = jobs::read_json_file(path);
  if (meta.is_object() && meta.value("state", Json()) == "running" && !h.running->contains(id)) {
    meta["state"] = "stopped";
    meta["why"] = kAgentStopped;
    (void)jobs::write_json_atomic(path, meta);
  }
  return meta;
}

// Starts the stream's worker; the stream's one place is held from the check until the worker is
// listed, so two starts at once give one worker.
Response spawn_stream_worker(const JobRouteHandles& h, const std::string& id,
                             const fs::path& folder, Json meta) {
  if (!device::find_worker_code()) return refuse(503, jobs::kNotInstalled);
  auto place = h.running->admit_one(id);
  if (!place) return refuse(409, kStreamBeingRead);
  const Json conf = meta.is_object() ? meta.value("conf", Json()) : Json();
  std::vector<std::string> args{text_or_empty(meta, "weights"),
                                text_or_empty(meta, "source"),
                                "--conf",
                                plain_decimal(conf.is_number() ? conf.get<double>() : kDefaultConf),
                                "--preview",
                                (folder / "frame.jpg").string()};
  std::error_code ec;
  if (fs::is_regular_file(folder / "zones.json", ec))
    args.insert(args.end(), {"--zones", (folder / "zones.json").string()});
  if (meta.is_object())
    if (const auto send = meta.find("send"); send != meta.end() && send->is_string())
      args.insert(args.end(), {"--send", send->get<std::string>()});
  const fs::path log = folder / "worker.log";
  // The worker runs in the stream's folder, one the node owns.
  auto process = jobs::start_worker(
      {h.data, "stream", std::move(args), folder, jobs::WorkerInput::StopOnClose, log});
  if (!process) {
    if (process.error().is(ErrorKind::Unavailable)) return refuse(503, process.error().message);
    return refuse(500, "the worker did not start: " + process.error().message);
  }
  if (!meta.is_object()) meta = Json::object();
  for (const char* key :
       {"why", "fps", "latency_ms", "behind", "seen", "counts", "frames", "ended", "stopping"})
    meta.erase(key);
  meta["state"] = "running";
  meta["started"] = now_unix_ms();
  const Json name = meta.value("name", Json());
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = stream_reader(),
      .state = meta,
      .state_file = folder / "meta.json",
      .list = h.running,
      .id = id,
      .place = std::move(place),
      // The worker stays listed, and so holds the stream's place, until its reader has written
      // the stream's last record: a start let in earlier would have its fresh record overwritten.
      .reader_takes_worker = false,
      .record = device::WorkerRecord{name.is_string() ? name.get<std::string>() : id, log,
                                     fmt::format("/vision/v1/streams/{}/stop", id), "stream", 0},
      .at_end = [running = h.running, id] {
        if (auto ended = running->take(id)) {
          const auto pid = static_cast<std::uint32_t>(ended->pid());
          ended->close_stdin();
          ended->wait();
          device::end_worker(pid);
        }
      }};
  if (auto started = jobs::start_job(std::move(job)); !started)
    return refuse(500, started.error().message);
  return api::json_reply_no_store(200, Json{{"id", id}});
}

// The send address of a new stream: none when not given or blank, false when it is no http or
// https address of at most 500 bytes.
std::optional<std::optional<std::string>> send_address(const std::optional<std::string>& send) {
  if (!send) return std::optional<std::string>();
  const std::string_view trimmed = trim_unicode(*send);
  if (trimmed.empty()) return std::optional<std::string>();
  if ((!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) ||
      trimmed.size() > kSourceMost)
    return std::nullopt;
  return std::optional<std::string>(std::string(trimmed));
}

Response create_stream(const JobRouteHandles& h, const Request& request) {
  const auto asked = json::read_body<streams::Asked>(request.message.body(), streams::kAsked);
  if (!asked) return refuse(400, kGiveStream);
  const std::string name = jobs::clean_name(asked->name, kStreamNameMost);
  const auto source = usable_source(asked->source);
  if (name.empty() || !source) return refuse(400, kStreamNameAndSource);
  const auto send = send_address(asked->send);
  if (!send) return refuse(400, kSendToHttp);
  std::string weights;
  if (!asked->ready.empty()) {
    if (!is_ready_model(asked->ready)) return refuse(400, kNoReadyModel);
    weights = std::string(kReadyPrefix) + asked->ready;
  } else {
    const fs::path run = training::runs_folder(h.data) / asked->run;
    std::error_code ec;
    if (!jobs::is_plain_id(asked->run) || !fs::is_directory(run, ec))
      return refuse(404, kNoSuchRun);
    const std::string kind = training::recipe_kind(run);
    if (kind != "detect" && kind != "segment" && kind != "classify")
      return refuse(409, kStreamModelKind);
    auto checkpoint = training::latest_checkpoint(run);
    if (!checkpoint) return refuse(409, kNoCheckpoint);
    weights = std::move(*checkpoint);
  }
  const double conf = usable_conf(asked->conf).value_or(kDefaultConf);
  auto folder = jobs::make_job_folder(streams_folder(h.data), "c-");
  if (!folder) return api::error_body(500, folder.error().message);
  Json meta;
  meta["name"] = name;
  meta["source"] = *source;
  meta["run"] = asked->run;
  meta["ready"] = asked->ready;
  meta["weights"] = weights;
  meta["conf"] = conf;
  meta["send"] = *send ? Json(**send) : Json(nullptr);
  meta["created"] = std::stoll(folder->id.substr(2));
  meta["state"] = "stopped";
  if (asked->zones && asked->zones->is_object()) {
    const Json zones = by_key(*asked->zones);
    if (zones.dump().size() < kZonesBelow)
      (void)jobs::write_json_atomic(folder->path / "zones.json", zones);
  }
  (void)jobs::write_json_atomic(folder->path / "meta.json", meta);
  return spawn_stream_worker(h, folder->id, folder->path, std::move(meta));
}

Response list_streams(const JobRouteHandles& h, const Request&) {
  auto list = jobs::list_job_folders(
      streams_folder(h.data),
      [&](const fs::path& folder, const std::string& id) {
        if (!jobs::is_folder(folder)) return Json();
        Json meta = read_stream_meta(h, id, folder);
        return meta.is_object() ? meta : Json();
      },
      [](auto& entries) { consensus::state::device::sort_created_jobs(entries, "created"); });
  return api::json_reply_no_store(
      200, Json{{"streams", std::move(list)}, {"worker", device::find_worker_code().has_value()}});
}

Response start_stream(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  const auto folder = stream_folder(h, id);
  if (!folder) return refuse(404, kNoSuchStream);
  return spawn_stream_worker(h, id, *folder, read_stream_meta(h, id, *folder));
}

Response stop_stream(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  if (!jobs::is_plain_id(id) ||
      !jobs::stop_job(*h.running, id, streams_folder(h.data) / id / "meta.json"))
    return refuse(409, kStreamNotRead);
  return api::json_reply_no_store(200, Json{{"stopping", id}});
}

Response delete_stream(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  const auto folder = stream_folder(h, id);
  if (!folder) return refuse(404, kNoSuchStream);
  // The stream's place is held while its folder goes, so that no start gets in between.
  const auto place = h.running->admit_one(id);
  if (!place) return refuse(409, kStopStreamFirst);
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return api::error_body(500, ec.message());
  return empty(204);
}

Response stream_frame(const JobRouteHandles& h, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  if (!jobs::is_plain_id(id)) return empty(404);
  auto bytes = read_file(streams_folder(h.data) / id / "frame.jpg", kFrameMost);
  if (!bytes) return empty(404);
  return bytes_reply(*bytes, "image/jpeg");
}

}  // namespace

api::Router streams_routes(JobRouteHandles handles) {
  static constexpr std::array<JobRoute, 6> kRoutes{{
      {http::verb::get, "/vision/v1/streams", list_streams},
      {http::verb::post, "/vision/v1/streams", create_stream},
      {http::verb::delete_, "/vision/v1/streams/{id}", delete_stream},
      {http::verb::post, "/vision/v1/streams/{id}/start", start_stream},
      {http::verb::post, "/vision/v1/streams/{id}/stop", stop_stream},
      {http::verb::get, "/vision/v1/streams/{id}/frame", stream_frame},
  }};
  return job_routes(std::move(handles), kRoutes);
}

}  // namespace tavrin::service::page::vision
