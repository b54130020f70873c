// The data set routes: a set made from a folder, the list and one set, and the work on its
// versions (read again, clean, lay out, sample).
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <functional>

#include "parts.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/data/bodies.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/data/version_calls.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::data {

namespace {

// Requests on data sets are checked against the set's record on disk, and the slow part is then
// handed to the blocking runner. Runs that make a new version hold a claim on the set's folder,
// write the record as "reading" and pass the claim on to the worker's start; the record must be
// written first, because the reader applies the worker's lines to it. Laying out claims just the
// laid folder, and sampling claims nothing. The router at the end ties each path to its handler
// and adds the version check that the versioned handlers rely on.
constexpr std::string_view kNoDataset = "no such dataset";
constexpr std::string_view kNoVersion = "no such version of this dataset";
constexpr std::string_view kBeingRead = "the dataset is being read";
// The most characters of a name and a project that a record keeps.
constexpr std::size_t kNameMost = 80;

// The number must fill the whole text: "12" gives 12, while "", "12x", "-1" and
// 18446744073709551616, one past the largest 64-bit value, give none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A version that is not a whole number is refused before the handler, as a path that does not
// read.
api::HeadCheck version_is_number() {
  // Handlers of versioned routes dereference whole_number without a test of their own, so a route
  // with {version} in its path must carry this check.
  return [](Request& request) -> asio::awaitable<std::optional<Response>> {
    const auto it = request.params.find("version");
    if (it != request.params.end() && whole_number(it->second)) co_return std::nullopt;
    co_return Response::text(400, "text/plain; charset=utf-8",
                             "the version in the path is not a whole number");
  };
}

fs::path set_folder(const Shared& s, std::string_view id) {
  return datasets_folder(s.handles.data) / std::string(id);
}

// The name must be one that the route's path holds, since the result of find is dereferenced
// unchecked.
const std::string& param(const Request& request, std::string_view name) {
  return request.params.find(name)->second;
}

// The longest a new run waits for the worker of a run whose record is settled to end.
constexpr auto kWorkerEnds = std::chrono::seconds(10);

// The set's claim for a new run, and its record as it stands once claimed. The reader of a run
// settles the record before its worker has ended, and the claim lasts until it has: a run asked
// for in between waits for the claim (kWorkerEnds at most) rather than hearing that the set is
// being read, which its record no longer says.
asio::awaitable<std::pair<std::optional<FolderClaim>, Json>> claim_set(const Shared& s,
                                                                       const fs::path& folder,
                                                                       Json meta) {
  std::optional<FolderClaim> claim = s.busy->claim_folder(folder);
  // Waiting helps only when the record is settled but the folder is still claimed. With no record,
  // or one that says "reading", the claim goes back as it is, and an empty one makes run_worker
  // answer 409.
  if (claim || !meta.is_object() || text_or(meta, "state", "") == "reading")
    co_return std::pair{std::move(claim), std::move(meta)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kWorkerEnds;
  while (std::chrono::steady_clock::now() < until) {
    // The timer suspends this coroutine rather than its thread, so other requests go on between
    // tries: one about every 20 ms, some 500 within the 10 seconds.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    if (auto now = s.busy->claim_folder(folder)) {
      // A claim can be moved into a new object but not assigned, so it is built in place inside
      // the empty optional.
      claim.emplace(std::move(*now));
      break;
    }
  }
  // The record passed in dates from before the wait, and the earlier run may have changed it
  // since, so it is read again under the claim. When the time runs out the claim stays empty and
  // the old record is returned.
  if (claim) meta = settle_dataset_meta(*s.busy, folder);
  co_return std::pair{std::move(claim), std::move(meta)};
}

// Runs `answer` on the blocking runner: a worker's start spawns its process and reads the keyring
// for the hub's token, which may take seconds, and the service's loop goes on meanwhile.
asio::awaitable<Response> on_pool(const Shared& s, std::function<Response()> answer) {
  return jobs::on_blocking(s.handles.blocking, std::move(answer));
}

// A run of a set that is not being read: its record written "reading" with its progress cleared,
// then its worker and reader started with the claim.
Response run_worker(const Shared& s, const fs::path& folder, Json meta, RunMode mode,
                    std::uint64_t clean_of, std::optional<FolderClaim> claim,
                    const std::string& id) {
  // Both refusals come before the record is touched, so a busy set or a missing worker leaves it
  // as it was.
  if (!claim || text_or(meta, "state", "") == "reading") return refuse(409, kBeingRead);
  if (!device::find_worker_code()) return refuse(503, jobs::kNotInstalled);
  // Progress and reason of the previous run are cleared together with the state, or the page would
  // show old numbers for the new run. The list of versions is kept.
  meta["state"] = "reading";
  meta["done"] = 0;
  meta["of"] = 0;
  meta["why"] = nullptr;
  jobs::write_meta_json(folder, meta);
  if (auto failed = start_dataset_worker(s.handles.data, folder, std::move(meta), mode, clean_of,
                                         std::move(*claim)))
    return refuse(500, *failed);
  return api::json_reply_no_store(200, Json{{"id", id}});
}

asio::awaitable<Response> list_datasets(Handles h, Request request) {
  Json sets = Json::array();
  co_await h->handles.blocking.run([&] {
    std::vector<std::string> ids;
    std::error_code ec;
    // A datasets folder that is missing or cannot be opened sets `ec`, the loop does not run and
    // the answer is an empty list.
    fs::directory_iterator it(datasets_folder(h->handles.data), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (is_valid_utf8(name) && is_dataset_id(name)) ids.push_back(std::move(name));
    }
    // A directory is walked in no particular order; sorting by id keeps the list the same from
    // call to call.
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      // Listing can also write: a record left "reading" by a run that was cut off is settled as
      // failed here.
      const Json meta = settle_dataset_meta(*h->busy, set_folder(*h, id));
      Json summary = dataset_summary(id, meta);
      // A folder whose summary has no name is left out, so a stray folder with a valid id does not
      // appear as a set.
      if (!summary["name"].is_null()) sets.push_back(std::move(summary));
    }
  });
  co_return api::json_reply_no_store(
      200, Json{{"sets", std::move(sets)}, {"worker", device::find_worker_code().has_value()}});
}

asio::awaitable<Response> create_dataset(Handles h, Request request) {
  auto create = json::read_body<Create>(request.message.body(), kCreate);
  if (!create) co_return refuse(400, kGiveDataset);
  // The name is trimmed and cut before the id is made from it, so the id reflects the name as
  // kept: " My Cat's Data! " is stored as "My Cat's Data!" and gets the id "my-cats-data".
  const std::string name = first_characters(trim_unicode(create->name), kNameMost);
  const std::string id = make_dataset_id(name);
  if (id.empty()) co_return refuse(400, "name the dataset, with letters or digits");
  if (!is_dataset_kind(create->kind)) co_return refuse(400, "no such kind of model");
  const std::string keep = create->keep.value_or("copy");
  if (keep != "copy" && keep != "list") co_return refuse(400, "keep is copy or list");
  std::error_code ec;
  const auto given = jobs::given_path(create->folder);
  if (!given || !fs::is_directory(*given, ec))
    co_return refuse(400, "the data's folder is not on this computer");
  // The record keeps the path that was just checked, not the text as it was sent.
  create->folder = given->string();
  if (!device::find_worker_code()) co_return refuse(503, jobs::kNotInstalled);
  const fs::path folder = set_folder(*h, id);
  // symlink_status does not follow links, so even a link named meta.json that leads nowhere counts
  // as a name already taken.
  if (fs::exists(fs::symlink_status(folder / "meta.json", ec)))
    co_return refuse(409, "a dataset of this name is here already");
  // Until the record is written, the claim is what keeps apart two requests for names with the
  // same id, such as "Cats" and "cats!". An early return below lets it go through its destructor.
  auto claim = h->busy->claim_folder(folder);
  if (!claim) co_return refuse(409, "a dataset of this name is being made");
  fs::create_directories(folder, ec);
  if (ec) co_return refuse(500, ec.message());

  Json meta = Json::object();
  meta["name"] = name;
  meta["folder"] = create->folder;
  meta["kind"] = create->kind;
  meta["project"] = first_characters(create->project, kNameMost);
  meta["keep"] = keep;
  // The set starts out as "reading" with no versions; the first one is added by the run started
  // below.
  meta["state"] = "reading";
  meta["done"] = 0;
  meta["of"] = 0;
  meta["versions"] = Json::array();
  meta["created"] = now_unix_ms();
  co_return co_await on_pool(*h, [&] {
    jobs::write_meta_json(folder, meta);
    if (auto failed = start_dataset_worker(h->handles.data, folder, std::move(meta), RunMode::Read,
                                           0, std::move(*claim)))
      return refuse(500, *failed);
    return api::json_reply_no_store(200, Json{{"id", id}});
  });
}

asio::awaitable<Response> get_dataset(Handles h, Request request) {
  const std::string& id = param(request, "id");
  // The id is checked before it becomes part of a path, so nothing outside the datasets folder is
  // read.
  if (!is_dataset_id(id)) co_return refuse(404, kNoDataset);
  Json meta = settle_dataset_meta(*h->busy, set_folder(*h, id));
  if (meta.is_null()) co_return refuse(404, kNoDataset);
  co_return api::json_reply_no_store(200, Json{{"id", id}, {"meta", std::move(meta)}});
}

asio::awaitable<Response> read_dataset_again(Handles h, Request request) {
  const std::string& id = param(request, "id");
  if (!is_dataset_id(id)) co_return refuse(404, kNoDataset);
  const fs::path folder = set_folder(*h, id);
  Json meta = settle_dataset_meta(*h->busy, folder);
  if (meta.is_null()) co_return refuse(404, kNoDataset);
  auto [claim, settled] = co_await claim_set(*h, folder, std::move(meta));
  co_return co_await on_pool(*h, [&] {
    return run_worker(*h, folder, std::move(settled), RunMode::Read, 0, std::move(claim), id);
  });
}

asio::awaitable<Response> clean_version(Handles h, Request request) {
  const std::string& id = param(request, "id");
  const std::uint64_t version = *whole_number(param(request, "version"));
  const fs::path folder = set_folder(*h, id);
  // A bad id is given a null record, so it ends in the same 404 as an unknown set or version,
  // without a look at the disk.
  Json meta = is_dataset_id(id) ? settle_dataset_meta(*h->busy, folder) : Json(nullptr);
  if (!has_version(meta, version)) co_return refuse(404, kNoVersion);
  // A record without "keep" reads as "" here and is refused like one kept as a list.
  if (text_or(meta, "keep", "") != "copy")
    co_return refuse(409, "only a dataset kept as whole copies can be cleaned");
  auto [claim, settled] = co_await claim_set(*h, folder, std::move(meta));
  co_return co_await on_pool(*h, [&] {
    return run_worker(*h, folder, std::move(settled), RunMode::Clean, version, std::move(claim),
                      id);
  });
}

// The record as it stands, not settled, for the routes that only read a version.
Json read_record(const Shared& s, const std::string& id) {
  // A refused id, a missing record and one that is not an object all become null, so callers have
  // a single case to handle.
  if (!is_dataset_id(id)) return nullptr;
  Json meta = jobs::read_meta_json(set_folder(s, id));
  return meta.is_object() ? meta : Json(nullptr);
}

asio::awaitable<Response> lay_out_version(Handles h, Request request) {
  const std::string& id = param(request, "id");
  const std::uint64_t version = *whole_number(param(request, "version"));
  const Json meta = read_record(*h, id);
  if (!has_version(meta, version)) co_return refuse(404, kNoVersion);
  const fs::path folder = set_folder(*h, id);
  const fs::path laid = folder / "laid" / fmt::format("v{}", version);
  std::error_code ec;
  // restore_call writes the marker once the worker has reported success, so a folder without it
  // may be half laid and is made anew. Version 3, for example, lies in laid/v3, and a finished one
  // is answered without a worker.
  if (fs::exists(laid / ".whole", ec))
    co_return api::json_reply_no_store(200, Json{{"folder", lossy_utf8(laid.string())}});
  // The claim is on the version's laid folder, not on the set, so other versions can be laid out
  // at the same time.
  auto claim = h->busy->claim_folder(laid);
  if (!claim) co_return refuse(409, "this version is being laid out: ask again in a moment");
  if (!device::find_worker_code()) co_return refuse(503, jobs::kNotInstalled);
  // The claim goes with the work, so that it lasts as long as the worker even when this request
  // has gone.
  auto held = std::make_shared<FolderClaim>(std::move(*claim));
  // The outer optional tells whether the call came back at all, the inner Result whether it
  // succeeded.
  auto result = std::make_shared<std::optional<Result<fs::path>>>();
  try {
    // Everything is captured by value or shared pointer, so the work does not depend on this
    // coroutine's frame.
    co_await h->handles.blocking.run([h, held, result, folder, laid, version] {
      *result = restore_call(h->handles.data, folder, folder / fmt::format("v{}", version), laid);
      // Released as soon as the call returns, without waiting for the last holder of the shared
      // pointer to go.
      held->release();
    });
  } catch (const std::exception&) {
    result->reset();
  }
  // Empty after an exception, which gives a plain 500; a failure that restore_call reports is a
  // 409 with its own message.
  if (!*result) co_return refuse(500, "the version was not laid out");
  if (!**result) co_return refuse(409, (**result).error().message);
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, hence the lossy form.
  co_return api::json_reply_no_store(200, Json{{"folder", lossy_utf8((**result)->string())}});
}

asio::awaitable<Response> sample_version(Handles h, Request request) {
  const std::string& id = param(request, "id");
  const std::uint64_t version = *whole_number(param(request, "version"));
  const Json meta = read_record(*h, id);
  if (!has_version(meta, version)) co_return refuse(404, kNoVersion);
  if (!device::find_worker_code()) co_return refuse(503, jobs::kNotInstalled);
  const fs::path folder = set_folder(*h, id);
  const std::string kind = text_or(meta, "kind", "own");
  Json answer = nullptr;
  try {
    co_await h->handles.blocking.run(
        [&] { answer = sample_call(h->handles.data, folder, version, kind); });
  } catch (const std::exception&) {
    // An exception is treated like a worker without an answer and ends in the general 502 below.
    answer = nullptr;
  }
  if (answer.is_object()) {
    // Only the event "sampled" counts as success; if it comes without "items", the reply is still
    // 200 with null in their place.
    if (const auto event = answer.find("event"); event != answer.end() && *event == "sampled") {
      const auto items = answer.find("items");
      co_return api::json_reply_no_store(
          200, Json{{"items", items == answer.end() ? Json(nullptr) : *items}});
    }
    // A failed sample passes on the worker's own text when there is one.
    if (const auto text = answer.find("text"); text != answer.end() && text->is_string())
      co_return refuse(502, text->get<std::string>());
  }
  co_return refuse(502, "the sample was not read");
}

}  // namespace

api::Router datasets_routes(Handles h) {
  api::Router router;
  auto add = [&](http::verb method, std::string path,
                 asio::awaitable<Response> (*handler)(Handles, Request), bool versioned = false) {
    api::Router::Route route;
    route.method = method;
    route.path = std::move(path);
    route.handler = jobs::page_route(h, handler);
    // Checks belong to the route and run before its handler, so a versioned path added without
    // `true` would leave the handler's dereference unguarded.
    if (versioned) route.checks.push_back(version_is_number());
    router.route(std::move(route));
  };
  add(http::verb::get, "/data/v1/sets", list_datasets);
  add(http::verb::post, "/data/v1/sets", create_dataset);
  add(http::verb::get, "/data/v1/sets/{id}", get_dataset);
  add(http::verb::post, "/data/v1/sets/{id}/versions", read_dataset_again);
  add(http::verb::post, "/data/v1/sets/{id}/versions/{version}/folder", lay_out_version, true);
  add(http::verb::get, "/data/v1/sets/{id}/versions/{version}/sample", sample_version, true);
  add(http::verb::post, "/data/v1/sets/{id}/versions/{version}/clean", clean_version, true);
  return router;
}

}  // namespace tavrin::service::page::data
