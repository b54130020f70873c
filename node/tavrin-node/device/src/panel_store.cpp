// The panel's two lists in files of the data folder.
#include "tavrin/device/panel_store.hpp"

#include <mutex>

#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
namespace http = api::http;
using api::Request;
using api::Response;

namespace {

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// One PUT of a list at a time, so that two writes of one file never race for its ".part".
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<fs::path> panel_file_path(const fs::path& data_dir, std::string_view name) {
  if (name != "jobs" && name != "chat") return std::nullopt;
  return data_dir / ("panel-" + std::string(name) + ".json");
}

bool is_json_array(std::string_view text) {
  json::Reader r(text);
  if (r.kind() != json::Tok::BeginArray) return false;
  return r.skip_value().has_value() && r.finish().has_value();
}

api::Router panel_store_routes(fs::path data_dir) {
  api::Router router;
  router.route(http::verb::get, "/store/v1/{name}",
               [data_dir](Request request) -> boost::asio::awaitable<Response> {
                 auto file = panel_file_path(data_dir, request.params["name"]);
                 if (!api::origin_is_local(request) || !file) co_return api::not_local();
                 auto text = read_text_file(*file, kPanelListMost);
                 Response r = Response::text(200, "application/json",
                                             text ? std::move(*text) : std::string("[]"));
                 r.headers.emplace_back("cache-control", "no-store");
                 co_return r;
               });
  // The body limit sits one byte above the largest list, so that a longer one reaches the handler
  // and is refused with 400 rather than cut off by the server.
  router.route(
      http::verb::put, "/store/v1/{name}",
      [data_dir](Request request) -> boost::asio::awaitable<Response> {
        auto file = panel_file_path(data_dir, request.params["name"]);
        if (!api::origin_is_local(request) || !file) co_return api::not_local();
        const std::string& body = request.message.body();
        if (body.size() > kPanelListMost || !is_json_array(body)) co_return empty(400);
        // Written whole: a failed write leaves the list that was kept before.
        std::lock_guard lock(write_lock());
        if (!write_file_atomic(*file, body)) co_return empty(500);
        co_return empty(204);
      },
      kPanelListMost + 1);
  return router;
}

}  // namespace tavrin::device
