// The models folder's place, size and disk, the drives, and the planning of a move.
#include "tavrin/device/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/models/models_folder.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = api::http;
using api::Request;
using api::Response;
using Json = nlohmann::ordered_json;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// The pool that walks folders and writes the plan, away from the server's threads.
asio::thread_pool& storage_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Runs `work` on the pool and waits for it; a throw becomes a 500 with its text.
template <class F>
asio::awaitable<Response> on_pool(F work) {
  try {
    auto task = asio::co_spawn(
        storage_pool(),
        [work = std::move(work)]() -> asio::awaitable<Response> { co_return work(); },
        asio::use_awaitable);
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return api::error_body(500, e.what());
  }
}

bool below_system_folder(const std::string& mount) {
  for (std::string_view p : {"/boot", "/snap", "/run", "/var/snap", "/dev", "/proc", "/sys"})
    if (mount.starts_with(p)) return true;
  return false;
}

}  // namespace

fs::path plain_canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? path : p;
}

Json list_drives(const std::vector<platform::Disk>& disks) {
  Json out = Json::array();
  std::vector<std::string> kept;
  for (const auto& d : disks) {
    const std::string mount = path_text(d.mount_point);
    if (d.total_bytes < kSmallestDrive || below_system_folder(mount)) continue;
    if (std::find(kept.begin(), kept.end(), mount) != kept.end()) continue;
    kept.push_back(mount);
    out.push_back(Json{{"free", d.free_bytes},
                       {"name", lossy_utf8(d.name)},
                       {"path", mount},
                       {"removable", d.removable},
                       {"total", d.total_bytes}});
  }
  return out;
}

Json storage_listing(const fs::path& data_dir, const std::vector<platform::Disk>& disks) {
  const fs::path folder = models::models_dir(data_dir);
  auto disk = models::disk_of_path(disks, plain_canonical_path(folder));
  auto moving = models::read_models_move(data_dir);
  return Json{{"dir", path_text(folder)},
              {"drives", list_drives(disks)},
              {"folder", "Tavrin\\models"},
              {"free", disk ? disk->free_bytes : 0},
              {"movingTo", moving ? Json(path_text(*moving)) : Json(nullptr)},
              {"size", models::folder_size(folder)},
              {"total", disk ? disk->total_bytes : 0}};
}

Json storage_listing(const fs::path& data_dir) {
  return storage_listing(data_dir, platform::mounted_disks());
}

api::Router storage_routes(fs::path data_dir) {
  api::Router router;
  router.route(
      http::verb::get, "/storage/v1", [data_dir](Request request) -> asio::awaitable<Response> {
        if (!api::origin_is_local(request)) co_return api::not_local();
        auto answer = on_pool(
            [data_dir] { return api::json_reply_no_store(200, storage_listing(data_dir)); });
        co_return co_await std::move(answer);
      });
  router.route(
      http::verb::post, "/storage/v1/move",
      [data_dir](Request request) -> asio::awaitable<Response> {
        if (!api::origin_is_local(request)) co_return api::not_local();
        auto body =
            json::read_document(request.message.body(), [](json::Reader& r) { return r.any(); });
        if (!body || !body->is_object())
          co_return api::error_body(400, std::string(kNameTheFolder));
        auto it = body->find("path");
        if (it == body->end() || !it->is_string())
          co_return api::error_body(400, std::string(kNameTheFolder));
        std::string requested = it->get<std::string>();
        auto answer = on_pool([data_dir, requested] {
          if (auto planned = models::request_models_move(data_dir, fs::path(requested)); !planned)
            return api::error_body(400, planned.error().message);
          return api::json_reply_no_store(200, Json{{"movingTo", requested}, {"restart", true}});
        });
        co_return co_await std::move(answer);
      });
  return router;
}

}  // namespace tavrin::device
