// The try of a run's checkpoint and the starts of its export and publish.
#include "tavrin/service/page/training/version_routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <charconv>
#include <fmt/format.h>

#include <functional>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/bodies.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/training/worker_calls.hpp"

namespace tavrin::service::page::training {
using Json = nlohmann::ordered_json;
using Handles = std::shared_ptr<const RunHandles>;

namespace {

// Handles three POST routes of a run. A try runs the worker on the uploaded body with a checkpoint
// of the run and replies with the worker's answer, while an export or publish only starts a worker
// and replies 202 with its record. The kind in the run's recipe picks the TryMode, which decides
// whether the upload reaches the worker as its input or as a file kept in the run's "tries"
// folder. version_routes binds the handlers to one shared copy of the handles and gives them to
// page_route with the blocking runner.
enum class TryMode { Text, Vision, Drawing };

// Vision is the fallback, so "detect", an unknown kind and an empty one all end there and then
// need a ".pt" checkpoint. A new kind that is tried otherwise must be named here.
TryMode mode_of(std::string_view kind) {
  if (kind == "stt" || kind == "read") return TryMode::Text;
  if (kind == "image" || kind == "embedding") return TryMode::Drawing;
  return TryMode::Vision;
}

// `path` relative to the data folder with "/" between its parts; none when it lies elsewhere.
std::optional<std::string> under_data(const fs::path& data, const fs::path& path) {
  // Works on the spelling alone, without following links on disk. With data "/d",
  // "/d/runs/r/a.png" gives "runs/r/a.png", while "/e/a.png" gives "../e/a.png" and is turned down
  // by its first part.
  const fs::path relative = path.lexically_normal().lexically_relative(data.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

// The reply of a try from the worker's answer.
Response try_reply(std::optional<Json> answer) {
  if (!answer) return api::error_body(502, std::string(kNoAnswer));
  // Only a string "error" in an object counts as a failure. A null or array answer, or an "error"
  // of another type, goes out as it is with 200.
  if (answer->is_object())
    if (auto error = answer->find("error"); error != answer->end() && error->is_string())
      return api::error_body(502, error->get<std::string>());
  return api::json_reply_no_store(200, *answer);
}

// Everything of a try up to the worker's start, on the blocking runner; the worker's run itself
// too, since the call blocks for the worker's whole life.
Response try_checkpoint(const Handles& h, const Request& request) {
  const std::string id = run_id_param(request);
  auto run = existing_run_folder(h->data, id);
  if (!run) return api::error_body(404, std::string(kNoSuchRun));
  const std::string& body = request.message.body();
  // These refusals, and the missing base further down, return before an upload is kept or a worker
  // is called.
  if (body.empty()) return api::error_body(400, std::string(kSendAFile));
  const std::string kind = recipe_kind(*run);
  const auto latest = latest_checkpoint(*run);
  if (!latest) return api::error_body(409, std::string(kNoCheckpoint));
  const TryMode mode = mode_of(kind);
  std::string checkpoint = *latest;
  // Vision tries swap the latest checkpoint for the "best.pt" beside it when there is one. A
  // checkpoint without the ".pt" ending is refused with 409.
  if (mode == TryMode::Vision) {
    auto chosen = vision_checkpoint(*latest);
    if (!chosen) return api::error_body(409, std::string(kNotTriedHere));
    checkpoint = std::move(*chosen);
  }
  if (!device::find_worker_code()) return api::error_body(503, std::string(jobs::kNotInstalled));

  if (mode == TryMode::Drawing) {
    const Json record = jobs::read_json_file(*run / "run.json");
    const fs::path out = *run / "tries" / fmt::format("drawn-{}.png", now_unix_ms());
    // The worker reads its arguments by position: kind, base, checkpoint, out for "image", but
    // just kind and checkpoint for "embedding".
    std::vector<std::string> args{kind};
    if (kind == "image") {
      // A record that is not an object gives the end iterator, so the one test below covers an
      // unreadable run.json as well as a missing, non-string or empty base.
      const auto base = record.is_object() ? record.find("base") : record.end();
      if (base == record.end() || !base->is_string() || base->get_ref<const std::string&>().empty())
        return api::error_body(409, std::string(kNoBaseToDraw));
      args.push_back(*base);
    }
    args.push_back(checkpoint);
    if (kind == "image") args.push_back(out.string());
    auto answer = jobs::input_call(h->data, "try_more", std::move(args), body);
    // A null answer becomes an object so that it can carry the drawing's place under the data
    // folder. Other non-object answers stay unchanged, and beside an "error" string the place is
    // dropped by try_reply.
    if (answer && kind == "image") {
      if (auto file = under_data(h->data, out)) {
        if (answer->is_null()) *answer = Json::object();
        if (answer->is_object()) (*answer)["file"] = *file;
      }
    }
    return try_reply(std::move(answer));
  }

  // The name depends on the content type alone, so a later upload of the same type replaces this
  // one. An unreadable header counts as empty and gives "file.jpg".
  const fs::path kept =
      *run / "tries" /
      fmt::format("file.{}",
                  try_extension(api::readable_header_value(request.header("content-type"))
                                    ? request.header("content-type")
                                    : std::string_view()));
  // The upload must be on disk before try_call, which passes the worker its path and not its
  // bytes.
  if (auto wrote = write_file_atomic(kept, body); !wrote)
    return api::error_body(500, std::string(kNotKept));
  if (mode == TryMode::Text) return try_reply(try_call(h->data, checkpoint, kept, TryText{kind}));
  return try_reply(
      try_call(h->data, checkpoint, kept, TryVision{try_conf(jobs::query_of(request))}));
}

// `action` names the member of the reply and picks the start; anything but "export" takes the
// publish branch.
Response start_version(const Handles& h, const Request& request, std::string_view action) {
  const std::string id = run_id_param(request);
  auto run = existing_run_folder(h->data, id);
  if (!run) return api::error_body(404, std::string(kNoSuchRun));
  auto asked = json::read_body<Publish>(request.message.body(), kPublish);
  if (!asked) return api::error_body(400, std::string(kNameTheVersion));
  if (!device::find_worker_code()) return api::error_body(503, std::string(jobs::kNotInstalled));
  auto refused = action == "export"
                     ? h->versions->start_export(id, *run, asked->name)
                     : h->versions->start_publish(id, *run, asked->name, asked->bits);
  if (refused) return api::error_body(409, *refused);
  Json body;
  // Read back after the start, so the reply shows the record as it stands by then, which may
  // already be past "running".
  body[std::string(action)] = action == "export" ? h->versions->read_export_record(id)
                                                 : h->versions->read_record(action, id, *run);
  return api::json_reply_no_store(202, body);
}

}  // namespace

// The match is exact and case-sensitive: "image/png; q=1" or an empty type falls through to "jpg".
std::string_view try_extension(std::string_view content_type) {
  if (content_type == "audio/wav" || content_type == "audio/wave" || content_type == "audio/x-wav")
    return "wav";
  if (content_type == "audio/flac" || content_type == "audio/x-flac") return "flac";
  if (content_type == "audio/ogg") return "ogg";
  if (content_type == "image/png") return "png";
  if (content_type == "image/webp") return "webp";
  if (content_type == "image/bmp") return "bmp";
  return "jpg";
}

double try_conf(std::optional<std::string_view> query) {
  constexpr double kDefault = 0.05;
  auto value = jobs::query_value(query, "conf");
  if (!value) return kDefault;
  std::string_view text = *value;
  // from_chars takes no leading plus, so one is dropped: "+0.5" reads as 0.5.
  if (text.starts_with('+')) text.remove_prefix(1);
  double conf = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), conf);
  // The whole text must be a number, so "0.5x" and a lone "+" give 0.05. The range check below
  // does the same for "1", "-0.1" and "nan", which fails both comparisons.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefault;
  return conf >= 0 && conf < 1 ? conf : kDefault;
}

std::optional<std::string> vision_checkpoint(std::string_view latest) {
  const fs::path path(latest);
  if (path.extension() != ".pt") return std::nullopt;
  const fs::path best = path.parent_path() / "best.pt";
  std::error_code ec;
  // The error_code form does not throw: a "best.pt" that cannot be looked at counts as absent, and
  // the latest checkpoint is used.
  if (fs::is_regular_file(best, ec)) return best.string();
  return std::string(latest);
}

api::Router version_routes(const RunHandles& handles) {
  // The handlers hold this copy through their captures, so the caller's handles need not outlive
  // the router.
  auto h = std::make_shared<const RunHandles>(handles);
  api::Router router;
  const auto add = [&](std::string path,
                       std::function<Response(const Handles&, const Request&)> answer,
                       std::optional<std::uint64_t> limit) {
    router.route(
        http::verb::post, std::move(path),
        jobs::page_route(h->blocking,
                         [h, answer](const Request& request) { return answer(h, request); }),
        limit);
  };
  add(
      "/training/v1/runs/{id}/publish",
      [](const Handles& h, const Request& r) { return start_version(h, r, "publish"); },
      std::nullopt);
  add(
      "/training/v1/runs/{id}/export",
      [](const Handles& h, const Request& r) { return start_version(h, r, "export"); },
      std::nullopt);
  // Only the try takes an upload and sets its own body limit; the two starts pass none.
  add("/training/v1/runs/{id}/try", try_checkpoint, kTryBodyMost);
  return router;
}

}  // namespace tavrin::service::page::training
