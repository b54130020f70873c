// The panel's files and their Cache-Control header.
#include "tavrin/api/panel.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "header_text.hpp"
#include "tavrin/common/files.hpp"

namespace tavrin::api {
namespace {

namespace fs = std::filesystem;

// The request's path without its query; an empty one is "/".
std::string_view request_path(const Request& request) {
  const std::string_view target(request.message.target().data(), request.message.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded segments of a request path, "." and empty ones dropped; none for a path that could
// leave the folder or that does not decode.
std::optional<std::vector<std::string>> path_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> segments;
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::string_view raw = path.substr(0, path.find('/'));
    path.remove_prefix(raw.size());
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment.push_back(raw[i]);
        continue;
      }
      const int hi = i + 2 < raw.size() ? hex_nibble(raw[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_nibble(raw[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      segment.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    if (segment == "..") return std::nullopt;
    if (segment.empty() || segment == ".") continue;
    if (std::ranges::any_of(segment, [](char c) { return c == '/' || c == '\\' || c == '\0'; }))
      return std::nullopt;
    segments.push_back(std::move(segment));
  }
  return segments;
}

bool inside(const fs::path& folder, const fs::path& path) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

std::string_view content_type_for(const fs::path& name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  const std::string ext = name.extension().string();
  for (const auto& [e, type] : types)
    if (boost::beast::iequals(ext, e)) return type;
  return "application/octet-stream";
}

Response status_only(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// The file that `path` resolves to, when it is a regular file inside `folder` (both canonical).
std::optional<fs::path> contained_file(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !inside(folder, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Response file_answer(const fs::path& file, const fs::path& named, bool head) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return status_only(404);
  if (size > kPanelFileMost)
    return Response::text(500, "text/plain; charset=utf-8",
                          "this panel file is larger than 64 MiB");
  Response r = Response::text(200, std::string(content_type_for(named)), {});
  if (head) return r;
  auto bytes = read_file(file, kPanelFileMost);
  if (!bytes)
    return Response::text(500, "text/plain; charset=utf-8", "this panel file cannot be read");
  r.body.assign(bytes->begin(), bytes->end());
  return r;
}

Response serve_panel(const fs::path& folder, const Request& request) {
  const auto method = request.message.method();
  if (method != http::verb::get && method != http::verb::head) {
    Response r = status_only(405);
    r.headers.emplace_back("allow", "GET,HEAD");
    return r;
  }
  const bool head = method == http::verb::head;
  auto segments = path_segments(request_path(request));
  if (!segments) return status_only(404);
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return status_only(404);

  fs::path named = base;
  for (const auto& s : *segments) named /= s;
  if (fs::is_directory(named, ec)) named /= "index.html";
  if (fs::exists(named, ec)) {
    // It names something: served only when it stays inside the folder.
    auto file = contained_file(base, named);
    return file ? file_answer(*file, named, head) : status_only(404);
  }
  // It names nothing: the panel's own page, which routes the address itself.
  const fs::path index = base / "index.html";
  auto file = contained_file(base, index);
  return file ? file_answer(*file, index, head) : status_only(404);
}

boost::asio::awaitable<Response> answer_panel(std::shared_ptr<const fs::path> folder,
                                              Request request) {
  co_return serve_panel(*folder, request);
}

bool is_html(std::string_view content_type) {
  return is_visible_header_text(content_type) && content_type.starts_with("text/html");
}

boost::asio::awaitable<Response> with_cache_header(Handler service, Request request) {
  const std::string_view path = request_path(request);
  const bool asset = path.size() >= kImmutableAssets.size() && path.starts_with(kImmutableAssets);
  auto pending = service(std::move(request));
  Response response = co_await std::move(pending);
  std::string_view value = kCacheNever;
  if (!is_html(response.header("content-type")) && asset && response.status >= 200 &&
      response.status <= 299)
    value = kCacheForever;
  std::erase_if(response.headers,
                [](const auto& h) { return boost::beast::iequals(h.first, "cache-control"); });
  response.headers.emplace_back("cache-control", std::string(value));
  co_return response;
}

}  // namespace

Handler panel_files(std::filesystem::path folder) {
  auto shared = std::make_shared<const fs::path>(std::move(folder));
  return [shared](Request request) { return answer_panel(shared, std::move(request)); };
}

Handler panel_cache_headers(Handler service) {
  return [service = std::move(service)](Request request) {
    return with_cache_header(service, std::move(request));
  };
}

}  // namespace tavrin::api
