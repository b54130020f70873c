// GET "/updates/{name}": the files of the update that this device offers, fetched by the desktop
// app's updater. A channel file is rewritten so that its installer's address points back at the
// node that served it. An installer (up to 2 GiB) is read and sent a piece at a time, the next
// piece read only once the connection has taken the one before.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "header_text.hpp"
#include "tavrin/api/plain_routes.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultHost = "127.0.0.1:7600";
constexpr std::size_t kVersionMost = 32;

// A name that cannot reach outside the port's folder of update files, whatever the port
// does with it.
bool servable_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return false;
  return std::ranges::none_of(name, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The first "v=" piece of the raw query decides; a value that is not 1 to 32 version characters
// gives no version.
std::string version_of(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("v=")) {
      const std::string_view value = piece.substr(2);
      if (value.empty() || value.size() > kVersionMost || !std::ranges::all_of(value, version_char))
        return {};
      return std::string(value);
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

bool is_json_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return boost::beast::iequals(name.substr(dot + 1), "json");
}

std::string host_of(const Request& request) {
  auto it = request.message.find(http::field::host);
  if (it == request.message.end()) return std::string(kDefaultHost);
  const std::string_view host(it->value().data(), it->value().size());
  return is_visible_header_text(host) ? std::string(host) : std::string(kDefaultHost);
}

// Compact, with the members of every object in ascending byte order of their names. The reader
// bounds the nesting, so the recursion is bounded too.
void write_sorted(json::Writer& w, const Json& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v) write_sorted(w, e);
    w.end_array();
  } else if (v.is_object()) {
    std::vector<Json::const_iterator> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
    std::ranges::sort(members, [](const auto& a, const auto& b) { return a.key() < b.key(); });
    w.begin_object();
    for (const auto& it : members) {
      w.key(it.key());
      write_sorted(w, it.value());
    }
    w.end_object();
  } else {
    w.value(v);
  }
}

Response no_file() {
  Response r;
  r.status = 404;
  return r;
}

Response channel_file(const Request& request, const std::string& bytes) {
  auto value = json::read_document(bytes, [](json::Reader& r) { return r.any(); });
  if (!value) return no_file();
  if (value->is_object()) {
    auto url = value->find("url");
    if (url != value->end() && url->is_string())
      *url = "http://" + host_of(request) + url->get<std::string>();
  }
  json::Writer w;
  write_sorted(w, *value);
  return Response::text(200, "application/json", w.take());
}

constexpr std::size_t kPiece = 1u << 20;

// The file's bytes in pieces; none when it does not open. A file that turns out shorter than it
// was ends the stream early, which ends the connection. Each piece is read on `blocking`, so that
// a disk slow to give it holds up no HTTP thread.
std::optional<Response> file_in_pieces(const BlockingRunner& blocking,
                                       const std::filesystem::path& path) {
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return std::nullopt;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  Response r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.stream_length = size;
  r.stream = [blocking, file,
              left = size]() mutable -> boost::asio::awaitable<std::optional<std::string>> {
    if (left == 0) co_return std::nullopt;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)), '\0');
    std::streamsize got = 0;
    auto reading = blocking.run([&] {
      file->read(piece.data(), static_cast<std::streamsize>(piece.size()));
      got = file->gcount();
    });
    co_await std::move(reading);
    if (got <= 0) co_return std::nullopt;
    piece.resize(static_cast<std::size_t>(got));
    left -= piece.size();
    co_return piece;
  };
  return r;
}

// Looks the file up and opens it: runs on `blocking`.
Response update_file(const UpdatesPort& updates, const BlockingRunner& blocking,
                     const Request& request) {
  auto name = request.params.find("name");
  if (name == request.params.end() || !servable_name(name->second)) return no_file();
  const std::string_view target(request.message.target().data(), request.message.target().size());
  if (!is_json_name(name->second)) {
    if (auto installer = updates.update_installer(name->second, version_of(target))) {
      if (auto pieces = file_in_pieces(blocking, *installer)) return std::move(*pieces);
      return no_file();
    }
  }
  auto bytes = updates.update_file(name->second, version_of(target));
  if (!bytes) return no_file();
  if (is_json_name(name->second)) return channel_file(request, *bytes);
  return Response::text(200, "application/octet-stream", std::move(*bytes));
}

boost::asio::awaitable<Response> answer_update_file(std::shared_ptr<UpdatesPort> updates,
                                                    BlockingRunner blocking, Request request) {
  Response answered;
  auto finding = blocking.run([&] { answered = update_file(*updates, blocking, request); });
  co_await std::move(finding);
  co_return answered;
}

}  // namespace

Handler update_file_handler(std::shared_ptr<UpdatesPort> updates, BlockingRunner blocking) {
  return [updates = std::move(updates), blocking = std::move(blocking)](Request request) {
    return answer_update_file(updates, blocking, std::move(request));
  };
}

}  // namespace tavrin::api
