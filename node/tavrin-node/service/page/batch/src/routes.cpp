// The batch job routes.
#include "tavrin/service/page/batch/routes.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/batch/batch_start.hpp"
#include "tavrin/service/page/batch/jobs.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/local_api.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"

namespace tavrin::service::page::batch {
using Json = nlohmann::ordered_json;

namespace {

// How long a resume waits for the worker of a stopped job to leave.
constexpr std::chrono::seconds kLeavingWait{5};

// What the routes share for the router's life: the data folder, the blocking runner, the workers
// of the jobs that go, and the lock held by a resume from its check that the job does not go to
// its worker's entry, and by a delete from that check to the folder's removal.
struct Routes {
  BatchHandles handles;
  std::shared_ptr<jobs::RunningJobs> running = std::make_shared<jobs::RunningJobs>();
  std::mutex starting;
};

Response refuse(unsigned status, std::string_view message) {
  return api::error_body(status, lossy_utf8(message));
}

std::string text_of(const Json& meta, const char* key) {
  if (!meta.is_object()) return {};
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response list(Routes& r) {
  Json body;
  body["jobs"] = list_batch_jobs(r.handles.data, *r.running);
  body["worker"] = device::find_worker_code().has_value();
  return api::json_reply_no_store(200, body);
}

Response create(Routes& r, const Request& request) {
  const auto asked = json::read_body<Create>(request.message.body(), kCreate);
  if (!asked) return refuse(400, kCreateRefused);
  const std::string name = jobs::clean_name(asked->name, kNameMost);
  if (name.empty()) return refuse(400, kNameTheJob);
  const std::string requests(trim_unicode(asked->requests)), result(trim_unicode(asked->result));
  if (const auto refused = check_batch_paths(requests, result)) return refuse(400, *refused);
  const std::string model(trim_unicode(asked->model));
  if (!good_model_name(model)) return refuse(400, kNoModel);
  const auto api = jobs::local_api_url(request.header("host"));
  if (!api) return refuse(400, kFromOwnPage);
  auto folder = jobs::make_second_job_folder(batch_folder(r.handles.data), "b-");
  if (!folder) return refuse(500, folder.error().message);

  const std::int64_t now = now_unix_ms();
  // The keys in byte order, as every record of the node's own is written.
  Json meta;
  meta["answered"] = 0;
  meta["api"] = *api;
  meta["created"] = now;
  meta["ended"] = nullptr;
  meta["failed"] = 0;
  meta["model"] = model;
  meta["name"] = name;
  meta["night"] = asked->night;
  meta["of"] = 0;
  meta["requests"] = requests;
  meta["result"] = result;
  meta["started"] = now;
  meta["state"] = "running";
  meta["stopping"] = nullptr;
  meta["why"] = nullptr;
  if (auto refused = start_batch_worker(
          r.running, {r.handles.data, folder->path, folder->id, std::move(meta), false})) {
    // A job that never started is no job: its folder goes, worker.log and all.
    std::error_code ec;
    fs::remove_all(folder->path, ec);
    return refuse(503, *refused);
  }
  return api::json_reply_no_store(200, Json{{"id", folder->id}});
}

Response stop(Routes& r, const std::string& id) {
  if (!is_batch_id(id)) return refuse(404, kNoJob);
  // The mark first, then the worker's input: the reader, settling the job as the worker ends,
  // finds the mark and records the job stopped.
  if (!jobs::stop_job(*r.running, id, batch_folder(r.handles.data) / id / "meta.json"))
    return refuse(409, kNotGoing);
  return api::json_reply_no_store(200, Json{{"stopping", id}});
}

Response remove(Routes& r, const std::string& id) {
  std::error_code ec;
  const fs::path folder = batch_folder(r.handles.data) / id;
  if (!is_batch_id(id) || !fs::is_regular_file(folder / "meta.json", ec))
    return refuse(404, kNoJob);
  std::lock_guard starting(r.starting);
  if (r.running->contains(id)) return refuse(409, kStopFirst);
  fs::remove_all(folder, ec);
  if (ec) return refuse(500, ec.message());
  return api::json_reply_no_store(200, Json{{"removed", id}});
}

Response resume(Routes& r, const Request& request, const std::string& id) {
  if (!is_batch_id(id)) return refuse(404, kNoJob);
  if (read_batch_meta(r.handles.data, *r.running, id).is_null()) return refuse(404, kNoJob);
  // One resume at a time from here to the worker's entry: two at once would start two workers on
  // one result file.
  std::lock_guard starting(r.starting);
  if (r.running->contains(id)) {
    // A worker that was asked to stop (or has said its last words) is on its way out: the resume
    // waits for it to leave, within a bound, rather than refuse a job that its record says stopped.
    const Json going = read_batch_meta(r.handles.data, *r.running, id);
    const Json state = going.is_object() ? going.value("state", Json()) : Json();
    const bool leaving = going.is_object() && (going.value("stopping", Json()) == true ||
                                               (state != "running" && state != "waiting"));
    if (!leaving || !r.running->wait_gone(id, kLeavingWait)) return refuse(409, kGoing);
  }
  // Read again now that no worker can enter: an old worker's reader may have settled it meanwhile.
  Json meta = read_batch_meta(r.handles.data, *r.running, id);
  if (meta.is_null()) return refuse(404, kNoJob);
  if (!meta.is_object()) meta = Json::object();
  const Resume asked = read_resume(request.message.body());
  if (const auto refused = check_batch_paths(text_of(meta, "requests"), text_of(meta, "result")))
    return refuse(409, *refused);
  if (const auto api = jobs::local_api_url(request.header("host"))) meta["api"] = *api;
  meta["started"] = now_unix_ms();
  if (auto refused = start_batch_worker(
          r.running,
          {r.handles.data, batch_folder(r.handles.data) / id, id, std::move(meta), asked.failed}))
    return refuse(503, *refused);
  return api::json_reply_no_store(200, Json{{"id", id}});
}

}  // namespace

api::Router batch_routes(BatchHandles handles) {
  auto r = std::make_shared<Routes>();
  r->handles = std::move(handles);
  // Each handler holds the routes' state for the router's life.
  const auto on = [r](Response (*work)(Routes&, const Request&)) {
    return jobs::page_route(r->handles.blocking,
                            [r, work](const Request& q) { return work(*r, q); });
  };
  api::Router router;
  router.route(http::verb::get, "/batch/v1/jobs",
               on([](Routes& s, const Request&) { return list(s); }));
  router.route(http::verb::post, "/batch/v1/jobs", on(create));
  router.route(http::verb::delete_, "/batch/v1/jobs/{id}", on([](Routes& s, const Request& q) {
                 return remove(s, jobs::path_param(q, "id"));
               }));
  router.route(http::verb::post, "/batch/v1/jobs/{id}/stop",
               on([](Routes& s, const Request& q) { return stop(s, jobs::path_param(q, "id")); }));
  router.route(http::verb::post, "/batch/v1/jobs/{id}/resume", on([](Routes& s, const Request& q) {
                 return resume(s, q, jobs::path_param(q, "id"));
               }));
  return router;
}

}  // namespace tavrin::service::page::batch
