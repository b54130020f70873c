// The training runs' routes: the list, a new run, its steering and what it produced.
#include "tavrin/service/page/training/run_routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/bodies.hpp"
#include "tavrin/service/page/training/recipes.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/training/run_summary.hpp"

namespace tavrin::service::page::training {
using Json = nlohmann::ordered_json;
using Handles = std::shared_ptr<const RunHandles>;

namespace {

fs::path run_folder_of(const Handles& h, std::string_view id) {
  return runs_folder(h->data) / std::string(id);
}

std::optional<fs::path> existing_run(const Handles& h, std::string_view id) {
  return existing_run_folder(h->data, id);
}

// Creates the marker or replaces its text. With empty text the file is still made, for markers
// whose presence alone is the message.
Result<void> write_marker(const fs::path& path, std::string_view text) {
  auto file =
      platform::File::open(path, platform::FileAccess::Write, platform::FileCreation::Truncate);
  if (!file) return std::unexpected(file.error());
  if (text.empty()) return {};
  return file->write_all(as_bytes(text));
}

Response list_runs(const Handles& h) {
  Json body;
  body["runs"] = run_summaries(*h->runs);
  body["worker"] = device::find_worker_code().has_value();
  return api::json_reply_no_store(200, body);
}

// The checks come before create_run, which makes the run's folder, so a refused request leaves
// nothing on the disk. A bad body or data folder answers 400, a recipe that is too long 413, and a
// missing worker 503.
Response start_run(const Handles& h, const Request& request) {
  auto start = json::read_body<Start>(request.message.body(), kStart);
  if (!start) return api::error_body(400, std::string(kNotARun));
  if (start->recipe.size() > kRecipeMost) return api::error_body(413, std::string(kRecipeTooLong));
  std::error_code ec;
  const auto data = jobs::given_path(start->data);
  if (!data || !fs::is_directory(*data, ec))
    return api::error_body(400, std::string(kNoDataFolder));
  // The path that was just checked replaces the text of the request, so that the run uses the same
  // folder.
  start->data = data->string();
  if (!device::find_worker_code()) return api::error_body(503, std::string(jobs::kNotInstalled));
  auto id = h->runs->create_run(RunStart{start->recipe, start->data, start->base, start->measure,
                                         start->project, start->dataset});
  if (!id) return api::error_body(500, std::string(kWorkerDidNotStart) + id.error().message);
  return api::json_reply_no_store(200, Json{{"id", *id}});
}

// The queue is asked first because a run moves from the queue to the workers: one that starts
// between the two steps is still found below. In the other order it could be missed by both.
Response stop_run(const Handles& h, const std::string& id) {
  if (h->runs->stop_waiting(id)) return jobs::no_content();
  // The marker is written before the input is closed, so that it is already there when the worker
  // sees the close. A failed write is passed over, since the answer depends on close_input alone.
  if (is_valid_run_id(id) && h->runs->is_running(id))
    (void)write_marker(run_folder_of(h, id) / "stop", "");
  if (is_valid_run_id(id) && h->runs->close_input(id)) return jobs::no_content();
  return api::error_body(404, std::string(kNotRunning));
}

// Pause, resume and save: a marker in the folder of a run that runs.
Response mark_run(const Handles& h, const std::string& id, std::string_view marker,
                  std::optional<std::string_view> text) {
  // The id becomes part of a path below, so its characters are checked first. A run that still
  // waits is not running and answers 404 as well.
  if (!is_valid_run_id(id) || !h->runs->is_running(id))
    return api::error_body(404, std::string(kNotRunning));
  const fs::path path = run_folder_of(h, id) / std::string(marker);
  // No text means that the marker is to be removed, while empty text still writes one. A marker
  // that is already gone is no error, so resuming twice gives the same answer.
  if (!text) {
    std::error_code ec;
    fs::remove(path, ec);
    return jobs::no_content();
  }
  if (auto wrote = write_marker(path, *text); !wrote)
    return api::error_body(500, wrote.error().message);
  return jobs::no_content();
}

Response delete_run(const Handles& h, const std::string& id) {
  auto folder = existing_run(h, id);
  if (!folder) return api::error_body(404, std::string(kNoSuchRun));
  // A record may be something other than an object. The contains check must come before the
  // lookup, because a const JSON object has no defined result for a key it lacks.
  const auto running = [](const Json& record) {
    return record.is_object() && record.contains("state") && record["state"].is_string() &&
           record["state"] == "running";
  };
  // A folder in use is not removed: its run may be training, waiting in line, being published or
  // being exported. Each of these answers 409, and the files stay.
  if (h->runs->is_running(id) || h->runs->place(id) ||
      running(h->versions->read_record("publish", id, *folder)) ||
      running(h->versions->read_record("export", id, *folder)))
    return api::error_body(409, std::string(kBusyRun));
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return api::error_body(500, ec.message());
  return jobs::no_content();
}

// Gives one page of events. The query's from is the number of events to skip, and next is the from
// of the following page: with 5 events and from 3, the last two are returned and next is 5. A from
// past the end gives no events and comes back unchanged as next.
Response run_events(const Handles& h, const Request& request, const std::string& id) {
  if (!is_valid_run_id(id)) return api::error_body(400, std::string(kNoSuchRun));
  auto folder = existing_run(h, id);
  if (!folder) return api::error_body(404, std::string(kNoSuchRun));
  // The summary is taken before the events are read, so a final event that it reports is already
  // in the file when the page is built.
  Json summary = run_summary(id, *folder, *h->runs);
  const std::uint64_t from = jobs::query_from(jobs::query_of(request));
  Json events = Json::array();
  std::uint64_t seen = 0;
  auto text = read_text_file(*folder / "events.jsonl", kRunEventsMost);
  // One invalid UTF-8 sequence anywhere in the file leaves the page without events; the summary is
  // still sent.
  if (text && is_valid_utf8(*text)) {
    std::string_view rest = *text;
    // The loop ends at a full page even if lines remain; the client gets them by asking again with
    // next.
    while (!rest.empty() && events.size() < kEventsPage) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto event = json::read_document(line, [](json::Reader& r) { return r.any(); });
      // Lines that can't be read are not counted. A last line that is only half written therefore
      // doesn't use up a number, and its event comes with a later request once it is whole.
      if (!event) continue;
      if (seen++ < from) continue;
      events.push_back(std::move(*event));
    }
  }
  Json body;
  body["events"] = std::move(events);
  body["next"] = from + body["events"].size();
  body["run"] = std::move(summary);
  return api::json_reply_no_store(200, body);
}

// A log that can't be read is not an error: the answer is 200 with an empty text. That also holds
// for a well-formed id that has no folder, since only the id's form is checked.
Response run_log(const Handles& h, const std::string& id) {
  if (!is_valid_run_id(id)) return api::error_body(404, std::string(kNoSuchRun));
  auto tail = device::read_file_tail(run_folder_of(h, id) / "worker.log", kLogTail);
  Json body;
  body["log"] = tail ? tail->text : std::string();
  body["cut"] = tail ? tail->cut : false;
  return api::json_reply_no_store(200, body);
}

// A bad name, a bad id and a file that can't be read all give the same 404 without a body text.
// Both name and id are checked before they become parts of the path.
Response run_sample(const Handles& h, const Request& request, const std::string& id) {
  Response missing;
  missing.status = 404;
  auto name = sample_name(jobs::query_of(request));
  if (!name || !is_valid_run_id(id)) return missing;
  auto bytes =
      read_file(run_folder_of(h, id) / "out" / "samples" / std::string(*name), 64ull << 20);
  if (!bytes) return missing;
  Response r = Response::text(200, "image/jpeg", std::string(bytes->begin(), bytes->end()));
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}

// The record is sent under a member named after the action, so the publish answer has "publish"
// and the export answer "export". The export record is looked up by the id alone, others with the
// run's folder too.
Response version_record(const Handles& h, const std::string& id, std::string_view action) {
  auto folder = existing_run(h, id);
  if (!folder) return api::error_body(404, std::string(kNoSuchRun));
  Json body;
  body[std::string(action)] = action == "export" ? h->versions->read_export_record(id)
                                                 : h->versions->read_record(action, id, *folder);
  return api::json_reply_no_store(200, body);
}

}  // namespace

// A missing parameter gives an empty string, which is_valid_run_id refuses and which matches no
// run made by new_run_id.
std::string run_id_param(const Request& request) {
  auto it = request.params.find("id");
  return it == request.params.end() ? std::string() : it->second;
}

// The id's form is checked before the path is built, so the result is a folder directly inside the
// runs folder. delete_run relies on this, as it removes the folder with all its contents.
std::optional<fs::path> existing_run_folder(const fs::path& data, std::string_view id) {
  if (!is_valid_run_id(id)) return std::nullopt;
  fs::path folder = runs_folder(data) / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// The name is used as a file name in the samples folder, so no slash may pass. "step-100.jpg" is
// accepted; "step-1/2.jpg", "step-1.png" and names longer than 40 characters give nullopt.
std::optional<std::string_view> sample_name(std::optional<std::string_view> query) {
  const auto name = jobs::query_value(query, "name");
  if (!name) return std::nullopt;
  const bool ok = name->size() <= 40 && name->starts_with("step-") && name->ends_with(".jpg") &&
                  std::all_of(name->begin(), name->end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
                  });
  return ok ? name : std::nullopt;
}

api::Router run_routes(const RunHandles& handles) {
  // The routes share one constant copy of the handles, so the caller's object need not outlive
  // this call.
  auto h = std::make_shared<const RunHandles>(handles);
  api::Router router;
  // Each route: the own-page guard first, then its work on the page's runner: the routes read and
  // write the run's files there, and a new run may wait for the GPU count.
  const auto add = [&](http::verb method, std::string path,
                       std::function<Response(const Handles&, const Request&)> answer) {
    // The handler takes h and answer by value, because it is called after this function has
    // returned and its locals are gone.
    router.route(method, std::move(path),
                 jobs::page_route(h->blocking, [h, answer](const Request& request) {
                   return answer(h, request);
                 }));
  };
  add(http::verb::get, "/training/v1/runs",
      [](const Handles& h, const Request&) { return list_runs(h); });
  add(http::verb::post, "/training/v1/runs", start_run);
  add(http::verb::get, "/training/v1/runs/{id}/events",
      [](const Handles& h, const Request& r) { return run_events(h, r, run_id_param(r)); });
  add(http::verb::delete_, "/training/v1/runs/{id}",
      [](const Handles& h, const Request& r) { return delete_run(h, run_id_param(r)); });
  add(http::verb::post, "/training/v1/runs/{id}/stop",
      [](const Handles& h, const Request& r) { return stop_run(h, run_id_param(r)); });
  // Pause and resume work on the same marker: pause writes "asked" into it, which run_summary
  // shows while the run is live, and resume removes it.
  add(http::verb::post, "/training/v1/runs/{id}/pause", [](const Handles& h, const Request& r) {
    return mark_run(h, run_id_param(r), "pause", "asked");
  });
  add(http::verb::post, "/training/v1/runs/{id}/resume", [](const Handles& h, const Request& r) {
    return mark_run(h, run_id_param(r), "pause", std::nullopt);
  });
  add(http::verb::post, "/training/v1/runs/{id}/save", [](const Handles& h, const Request& r) {
    return mark_run(h, run_id_param(r), "save-now", "");
  });
  // This changes the order of the queue only. A run that already runs is no longer in the queue,
  // so it answers 404 like an unknown one.
  add(http::verb::post, "/training/v1/runs/{id}/first", [](const Handles& h, const Request& r) {
    if (h->runs->move_first(run_id_param(r))) return jobs::no_content();
    return api::error_body(404, std::string(kNotWaiting));
  });
  add(http::verb::get, "/training/v1/runs/{id}/log",
      [](const Handles& h, const Request& r) { return run_log(h, run_id_param(r)); });
  add(http::verb::get, "/training/v1/runs/{id}/publish", [](const Handles& h, const Request& r) {
    return version_record(h, run_id_param(r), "publish");
  });
  add(http::verb::get, "/training/v1/runs/{id}/export", [](const Handles& h, const Request& r) {
    return version_record(h, run_id_param(r), "export");
  });
  add(http::verb::get, "/training/v1/runs/{id}/sample",
      [](const Handles& h, const Request& r) { return run_sample(h, r, run_id_param(r)); });
  return router;
}

}  // namespace tavrin::service::page::training
