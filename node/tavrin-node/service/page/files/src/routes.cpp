// The file routes.
#include "tavrin/service/page/files/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/percent.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/files/bodies.hpp"
#include "tavrin/service/page/files/browse.hpp"
#include "tavrin/service/page/files/paths.hpp"
#include "tavrin/service/page/files/writing.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"

namespace tavrin::service::page::files {
using Json = nlohmann::json;

namespace {

using Shared = std::shared_ptr<const FilesHandles>;
using Answer = Result<Json>;

// Bytes of one chunk of a download.
constexpr std::size_t kChunkBytes = 262'144;

// The keys go out in alphabetical order: Json keeps them sorted, and the ordered copy takes that
// order over.
Response reply(unsigned status, const Json& body) {
  return api::json_reply_no_store(status, nlohmann::ordered_json(body));
}

// Tells three outcomes apart: no answer at all, when the work failed on the runner, is a 500; a
// refusal gets the status of its kind; a value goes out with the status given.
Response answered(unsigned status, const std::optional<Answer>& answer) {
  if (!answer) return api::error_body(500, "the server failed to answer this request");
  if (!*answer) return jobs::refusal(answer->error());
  return reply(status, **answer);
}

// A query value as the page writes it: percent-decoded, the empty text when it is not there.
std::string query_text(const Request& request, std::string_view key) {
  // A missing key and an empty value look the same to the callers. As a path that means the data
  // folder itself; as an upload's name it is refused.
  return percent_decode(jobs::query_value(jobs::query_of(request), key).value_or(""));
}

// The span points into the string, so the string must not be resized or moved while a read fills
// it.
std::span<std::uint8_t> writable(std::string& bytes) {
  return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

// Trims the ends only: "/runs//a/" gives "runs//a".
std::string_view without_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Runs `work` on the blocking runner; none when it failed there.
asio::awaitable<std::optional<Answer>> on_pool(const Shared& r, std::function<Answer()> work) {
  return jobs::value_on<Answer>(r->blocking, std::move(work));
}

asio::awaitable<Response> list_folder(Shared r, Request request) {
  const std::string path = query_text(request, "path");
  const auto folder = resolve_in_root(r->data, path);
  std::error_code ec;
  // The error code needs no look of its own: on an error is_directory gives false, and the answer
  // is the same 404.
  if (!folder || !fs::is_directory(*folder, ec)) co_return api::error_body(404, "no such folder");
  // Asked of the resolved folder, so a link that leads into the store is refused as well.
  if (in_credential_store(*folder)) co_return api::error_body(403, std::string(kSecretRefused));
  Json entries = Json::array();
  try {
    // Capturing by reference holds because the coroutine waits here, and its frame keeps folder
    // and entries alive until the work is done.
    co_await r->blocking.run([&] { entries = list_entries(*folder); });
  } catch (const std::exception&) {
    // A scan that throws is shown as an empty folder with status 200, as list_entries itself does
    // for a folder it cannot read.
    entries = Json::array();
  }
  Json body;
  body["entries"] = std::move(entries);
  // The path as it was asked for, not the resolved one: a folder opened through a link keeps the
  // link's name in the reply.
  body["path"] = std::string(without_slashes(path));
  body["root"] = r->data.string();
  co_return reply(200, body);
}

// The file that a read names, or its refusal: a file, not one of the secret ones.
Result<fs::path> readable_file(const fs::path& root, std::string_view path) {
  // A missing path, one that leads outside the root and one that is no regular file all get the
  // same 404.
  const auto file = resolve_in_root(root, path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return fail(ErrorKind::NotFound, "no such file");
  // The resolved path is checked, so a link named "notes.txt" that leads to "node.key" is refused
  // by its target's name.
  if (is_kept_secret(*file)) return fail(ErrorKind::Forbidden, std::string(kSecretRefused));
  return *file;
}

// Blocking work, run through on_pool. Reads at most kShownBytes however large the file is. A file
// that shown_text declines is still a success, with only its size and binary set.
Answer text_of(const fs::path& root, std::string_view path) {
  const auto file = readable_file(root, path);
  if (!file) return std::unexpected(file.error());
  auto open = platform::File::open(*file, platform::FileAccess::Read);
  if (!open) return fail(ErrorKind::NotFound, "the file did not open");
  const auto size = open->size().value_or(0);
  std::string bytes(kShownBytes, '\0');
  const auto got = open->read_full(writable(bytes));
  if (!got) return fail("the file did not read");
  bytes.resize(*got);
  Json body;
  // The whole file's size, not the number of bytes read; shown_text needs it to know whether the
  // end of the bytes is a cut or the file's real end.
  body["size"] = size;
  const auto text = shown_text(bytes, size);
  if (!text) {
    body["binary"] = true;
    return body;
  }
  const auto facts = platform::file_facts_no_follow(*file);
  body["binary"] = false;
  // True when the text is only the file's beginning. save_text refuses files above the same limit,
  // so a cut text cannot replace the whole file.
  body["cut"] = size > kShownBytes;
  // In the unit that save_text compares with a save's modified field.
  body["modified"] = facts ? modified_ms(facts->mtime_ns) : 0;
  body["text"] = *text;
  return body;
}

asio::awaitable<Response> read_text(Shared r, Request request) {
  const std::string path = query_text(request, "path");
  // The lambda borrows r and path from this coroutine's frame, which lives on while it waits.
  auto answer = co_await on_pool(r, [&] { return text_of(r->data, path); });
  co_return answered(200, answer);
}

// The next chunk of a download: one read into a new buffer; none at the file's end. A read that
// fails breaks the transfer off.
asio::awaitable<std::optional<std::string>> next_chunk(Shared r,
                                                       std::shared_ptr<platform::File> file) {
  // A file of 600,000 bytes goes out as two chunks of 262,144 and one of 75,712; the read after
  // that gives 0 bytes and ends the stream.
  std::string chunk(kChunkBytes, '\0');
  Result<std::size_t> got = fail("not read");
  co_await r->blocking.run([&] { got = file->read_full(writable(chunk)); });
  // The reply's status is settled before the first chunk is asked for, so a failure can no longer
  // become an error reply.
  if (!got) throw std::runtime_error("the file did not read: " + got.error().message);
  if (*got == 0) co_return std::nullopt;
  chunk.resize(*got);
  co_return chunk;
}

// Whatever can be refused is settled before the reply is built: the file is resolved, checked and
// opened in one visit to the blocking runner, and the body is read later, chunk by chunk.
asio::awaitable<Response> download_file(Shared r, Request request) {
  const std::string path = query_text(request, "path");
  std::optional<Result<fs::path>> found;
  std::shared_ptr<platform::File> file;
  std::optional<std::uint64_t> size;
  // An early return leaves its trace in the variables: found holds a refusal, or file stays null
  // because the open failed. The two checks below read them in that order.
  co_await r->blocking.run([&] {
    found = readable_file(r->data, path);
    if (!*found) return;
    auto open = platform::File::open(**found, platform::FileAccess::Read);
    if (!open) return;
    file = std::make_shared<platform::File>(std::move(*open));
    if (auto s = file->size()) size = *s;
  });
  if (!*found) co_return jobs::refusal(found->error());
  if (!file) co_return api::error_body(404, "the file did not open");
  Response res;
  res.status = 200;
  res.headers.emplace_back("content-type", content_type_for(**found));
  res.headers.emplace_back("content-disposition",
                           "attachment; filename=\"" + download_name(**found) + "\"");
  res.headers.emplace_back("cache-control", "no-store");
  // Without a size the body goes out in chunks.
  res.stream_length = size;
  // Captured by value because the stream outlives this coroutine; the shared pointer keeps the
  // file open until the stream is let go.
  res.stream = [r, file] { return next_chunk(r, file); };
  co_return res;
}

// The body is parsed before the blocking runner is used, so a malformed one costs no disk work.
// The parsed text stays in this frame while save_text reads it.
asio::awaitable<Response> save(Shared r, Request request) {
  auto asked = json::read_body<Save>(request.message.body(), kSave);
  if (!asked) co_return api::error_body(400, "say the file, its text and when it was read");
  auto answer = co_await on_pool(r, [&] { return save_text(r->data, *asked); });
  co_return answered(200, answer);
}

asio::awaitable<Response> new_folder(Shared r, Request request) {
  auto asked = json::read_body<NewFolder>(request.message.body(), kNewFolder);
  if (!asked) co_return api::error_body(400, "say the folder's name");
  auto answer = co_await on_pool(r, [&] { return make_folder(r->data, *asked); });
  co_return answered(201, answer);
}

// By now the body lies in the temporary file that upload_to_file placed; what is left is to give
// it its real name.
asio::awaitable<Response> upload(Shared r, Request request) {
  if (!request.body_file) co_return api::error_body(500, "the file could not be made");
  const fs::path part = request.body_file->path();
  // The same query value that place was given. finish_upload trims it again, so both steps arrive
  // at the same name.
  const std::string name = query_text(request, "name");
  auto answer = co_await on_pool(r, [&] { return finish_upload(part, name); });
  co_return answered(201, answer);
}

// Everything an upload checks before any of its body is read, and the file its body goes to.
std::shared_ptr<const api::BodyToFile> upload_to_file(const Shared& r) {
  api::BodyToFile to_file;
  to_file.place = [r](const Request& request) -> std::variant<fs::path, Response> {
    // This runs before the upload handler and its page_route wrapper, so it has to ask for itself
    // where the request comes from.
    if (!jobs::from_this_computer(request)) return api::not_local();
    // Its refusals, such as a bad name, a missing folder or a taken name, go out before the body
    // has been received.
    auto placed = place_upload(r->data, query_text(request, "path"), query_text(request, "name"));
    if (!placed) return jobs::refusal(placed.error());
    return *placed;
  };
  to_file.unmade = [] { return api::error_body(500, "the file could not be made"); };
  to_file.broken = [](std::string_view why) {
    return api::error_body(400, "the file did not come whole: " + std::string(why));
  };
  return std::make_shared<const api::BodyToFile>(std::move(to_file));
}

}  // namespace

api::Router files_routes(FilesHandles handles) {
  // One constant copy shared by the handlers and by the upload's place callback, which holds it
  // for as long as the router holds the callback.
  auto r = std::make_shared<const FilesHandles>(std::move(handles));
  api::Router router;
  router.route(http::verb::get, "/host/v1/files", jobs::page_route(r, list_folder));
  router.route(http::verb::get, "/host/v1/files/text", jobs::page_route(r, read_text));
  router.route(http::verb::get, "/host/v1/files/download", jobs::page_route(r, download_file));
  router.route(http::verb::post, "/host/v1/files/folder", jobs::page_route(r, new_folder));
  router.route(http::verb::post, "/host/v1/files/save", jobs::page_route(r, save));
  // The body has no limit because it goes to a file and is not held in memory; the last element is
  // what sends it there.
  router.route({http::verb::put,
                "/host/v1/files/upload",
                jobs::page_route(r, upload),
                api::kNoBodyLimit,
                {},
                upload_to_file(r)});
  return router;
}

}  // namespace tavrin::service::page::files
