// The vision routes' table, and what their handlers share.
#include "tavrin/service/page/vision/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "handlers.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::vision {

// Builds the vision routers and holds the helpers their handlers share: number parsing, the error
// body and picture files. Both public functions make a State from the handles and go through
// detect_router, so the detect route is the same in either router. vision_routes then adds the
// page's own routes, wrapped by jobs::page_route, around that same State.
std::optional<double> decimal_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // The parser stops at the first character it cannot use, so "0.5x" yields 0.5 with at short of
  // end and is refused. A leading space or plus sign is refused as well.
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

api::Response vision_error(unsigned status, std::string_view message, std::string_view type) {
  Json body;
  body["error"] = Json{{"message", message}, {"type", type}};
  return api::json_reply_no_store(status, body);
}

std::optional<fs::path> keep_picture(const fs::path& folder, std::string_view prefix,
                                     std::string_view extension, std::string_view bytes) {
  // Shared by all calls in this process: two pictures stamped with the same nanosecond still
  // differ in the last number, and the process id keeps two processes apart.
  static std::atomic<std::uint64_t> kept{0};
  std::error_code ec;
  // The result is not looked at, because a folder that could not be made shows up as a file that
  // does not open.
  fs::create_directories(folder, ec);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const fs::path path =
      folder / fmt::format("{}{}-{}-{}.{}", prefix, nanos, platform::this_process_id(),
                           kept.fetch_add(1), extension);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test below also catches a write that fails only now.
    out.close();
    if (out) return path;
  }
  // A full disk leaves nothing half written behind.
  fs::remove(path, ec);
  return std::nullopt;
}

namespace {

api::Router detect_router(const std::shared_ptr<State>& state) {
  api::Router router;
  router.route(
      http::verb::post, "/v1/vision/detect",
      [state](Request request) { return detect_picture(state, std::move(request)); },
      kDetectBodyMost);
  return router;
}

}  // namespace

api::Router vision_routes(VisionHandles handles) {
  auto state = std::make_shared<State>(std::move(handles));
  api::Router router = detect_router(state);
  router.route(http::verb::get, "/vision/v1/served", jobs::page_route(state, list_served));
  router.route(http::verb::post, "/vision/v1/served", jobs::page_route(state, serve_model));
  router.route(http::verb::delete_, "/vision/v1/served/{name}",
               jobs::page_route(
                   [state](Request request) { return remove_served(state, std::move(request)); }));
  router.route(http::verb::get, "/vision/v1/ready", jobs::page_route(state, ready_catalog));
  // The body is the picture itself, so its size limit is the picture's.
  router.route(http::verb::post, "/vision/v1/ready/try", jobs::page_route(state, try_ready),
               kPictureMost);
  return router;
}

api::Router vision_detect_route(VisionHandles handles) {
  return detect_router(std::make_shared<State>(std::move(handles)));
}

}  // namespace tavrin::service::page::vision
