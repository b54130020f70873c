/*
 * Answers HTTPS requests from repositories held in memory, with faults that a test can switch on.
 * Each connection carries one request: serve reads it, answer picks the reply under the state's
 * mutex, and serve writes it out and ends the connection in the way the reply asks. A download
 * takes two requests, since the "resolve/main" route only redirects to the "/cdn/" route, which
 * sends the bytes. The setters change the same state under the same mutex, so a test may call them
 * while the server runs, and the next request sees the change.
 */
#include "tavrin/standins/hub.hpp"

#include "tavrin/test_support/tls_server.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tavrin::standins {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// The bytes are what the "/cdn/" route sends, while etag and size are only what the redirect
// claims about them. They are kept apart so that a test can publish a claim that doesn't fit the
// bytes.
struct HubEntry {
  Bytes bytes;
  std::optional<std::string> etag;
  std::optional<std::string> size;
};

std::string sha256_hex(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // EVP_Digest sets n to the digest's length, 32 for SHA-256, so only that part of the larger
  // buffer becomes text: 64 hexadecimal digits.
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return to_hex({digest, n});
}

std::string reason(int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(r.data(), r.size());
}

}  // namespace

// The mutex guards every member but server, which is set in the constructor and reset in the
// destructor.
struct HubStandin::State {
  mutable std::mutex mutex;
  std::map<std::string, std::map<std::string, HubEntry>> repos;
  std::map<std::string, std::string> records;
  std::map<std::string, int> record_statuses;
  HubFaults faults;
  std::vector<HubRequest> requests;
  // Last, so that it stops before what its connections read.
  std::optional<test_support::TlsLoopbackServer> server;
};

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

struct Reply {
  std::string head;  // status line and headers, with the blank line
  std::string body;
  bool abrupt = false;  // close without ending the TLS session
  bool stall = false;   // after the body, send nothing more and wait for the client to leave
};

// Announces the close in each answer, because serve handles a single request per connection.
std::string head_of(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "Connection: close\r\n\r\n";
  return out;
}

Reply plain(int status, std::string body = {}) {
  // A braced list is evaluated from left to right, so the length is taken before the body is moved
  // away.
  return {head_of(status, {{"Content-Length", std::to_string(body.size())}}), std::move(body)};
}

// "{owner}/{name}" and the rest of a path after it.
bool split_repo(std::string_view path, std::string& repo, std::string& rest) {
  // "o/m/a/b.bin" gives repo "o/m" and rest "a/b.bin"; "o/m" alone gives an empty rest. Without
  // any slash it returns false and leaves both outputs as they were.
  auto a = path.find('/');
  if (a == std::string_view::npos) return false;
  auto b = path.find('/', a + 1);
  repo = std::string(path.substr(0, b));
  rest = b == std::string_view::npos ? std::string() : std::string(path.substr(b + 1));
  return true;
}

// Holds the lock from the first line to the last, so one answer never mixes the state before and
// after a setter's call. Nothing here waits on the network; the reply is sent once the lock is
// gone.
Reply answer(HubStandin::State& s, const http::request<http::empty_body>& req) {
  std::string target(req.target());
  const bool head = req.method() == http::verb::head;
  std::lock_guard guard(s.mutex);
  // Noted before any check, so requests that end in an error are listed too.
  s.requests.push_back({std::string(req.method_string()), target,
                        std::string(req[http::field::range]),
                        std::string(req[http::field::user_agent])});
  const HubFaults f = s.faults;
  std::string_view path(target);
  if (!path.starts_with('/')) return plain(400);
  path.remove_prefix(1);
  std::string repo, rest;

  if (path.starts_with("api/models/")) {
    // A chosen status wins over a put record, and a record over the listing made from the files.
    // The first two are looked up by the whole text after "api/models/" (11 characters), so they
    // also work for a repository without files.
    if (const auto chosen = s.record_statuses.find(std::string(path.substr(11)));
        chosen != s.record_statuses.end() && chosen->second != 0)
      return plain(chosen->second, "the hub chose this answer");
    if (const auto record = s.records.find(std::string(path.substr(11))); record != s.records.end())
      return plain(200, record->second);
    if (!split_repo(path.substr(11), repo, rest) || !s.repos.contains(repo))
      return plain(404, "Repository not found");
    nlohmann::json siblings = nlohmann::json::array();
    // The map keeps the names sorted, so the listing's order is stable. The size is that of the
    // real bytes, not the published one.
    for (const auto& [name, entry] : s.repos[repo])
      siblings.push_back({{"rfilename", name}, {"size", entry.bytes.size()}});
    return plain(200, nlohmann::json{{"id", repo}, {"siblings", siblings}}.dump());
  }

  if (path.starts_with("cdn/")) {
    if (!split_repo(path.substr(4), repo, rest)) return plain(404);
    auto r = s.repos.find(repo);
    if (r == s.repos.end() || !r->second.contains(rest)) return plain(404, "Entry not found");
    // Comes after the lookup, so a file that doesn't exist still gets 404 while this fault is on.
    if (f.get_status != 0) return plain(f.get_status, "the hub is not well");
    const Bytes& bytes = r->second[rest].bytes;
    const std::uint64_t size = bytes.size();
    std::uint64_t from = 0;
    int status = 200;
    std::string_view range = req[http::field::range];
    if (!range.empty() && !f.ignore_range) {
      // Only the open-ended form is taken: "bytes=100-" has 10 characters, so 3 are cut out from
      // position 6, giving "100". A range with an end, such as "bytes=0-99", gets 400.
      if (!range.starts_with("bytes=") || !range.ends_with('-')) return plain(400);
      from = std::stoull(std::string(range.substr(6, range.size() - 7)));
      // A start equal to the size is past the end too, so an empty file answers 416 to any start.
      // Below this point from is less than size for a 206, which keeps "size - 1" from wrapping
      // around.
      if (from >= size)
        return {head_of(416, {{"Content-Range", fmt::format("bytes */{}", size)},
                              {"Content-Length", "0"}}),
                {}};
      status = 206;
    }
    std::string body(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/octet-stream"}};
    // For 10 bytes asked from 4 on, this says "bytes 4-9/10" and the body has 6 bytes.
    if (status == 206)
      headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
    // Returns early, so the cut and the stall have no effect while extra bytes are asked for.
    if (f.extra_bytes > 0) {
      body.append(f.extra_bytes, 'x');  // no length: the body runs to the connection's end
      return {head_of(status, headers), head ? std::string() : std::move(body)};
    }
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    // The head is made from the full length before the body is shortened below; that difference is
    // how a client can tell that bytes are missing. A HEAD request gets the same headers without a
    // body, so neither fault touches it.
    Reply reply{head_of(status, headers), head ? std::string() : std::move(body)};
    // The limit counts the bytes of this answer, not of the file: with a start of 4 and a cut
    // after 3, bytes 4 to 6 are sent. A limit at or above the body's length does nothing, and a
    // cut that applies wins over a stall.
    if (f.cut_after && *f.cut_after < reply.body.size()) {
      reply.body.resize(*f.cut_after);
      reply.abrupt = true;
    } else if (f.stall_after && *f.stall_after < reply.body.size()) {
      reply.body.resize(*f.stall_after);
      reply.stall = true;
    }
    return reply;
  }

  if (!split_repo(path, repo, rest) || !rest.starts_with("resolve/main/")) return plain(404);
  const std::string file = rest.substr(13);
  auto r = s.repos.find(repo);
  // An unknown repository gets 401 on this route, but 404 on the other two.
  if (r == s.repos.end()) return plain(401, "Repository not found");
  auto e = r->second.find(file);
  if (e == r->second.end()) return plain(404, "Entry not found");
  if (head && f.head_status != 0) return plain(f.head_status);
  // The location has no host, so the client comes back to this server. File "a/b.bin" of "o/m"
  // becomes "/cdn/o/m/a/b.bin", which split_repo takes apart again.
  std::vector<std::pair<std::string, std::string>> headers{
      {"Location", fmt::format("/cdn/{}/{}", repo, file)}, {"Content-Length", "0"}};
  if (e->second.etag) headers.emplace_back("X-Linked-Etag", *e->second.etag);
  if (e->second.size) headers.emplace_back("X-Linked-Size", *e->second.size);
  return {head_of(302, headers), {}};
}

asio::awaitable<void> serve(HubStandin::State* s, Stream stream) {
  {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    Reply reply = answer(*s, req);
    co_await asio::async_write(stream, asio::buffer(reply.head), asio::use_awaitable);
    if (!reply.body.empty())
      co_await asio::async_write(stream, asio::buffer(reply.body), asio::use_awaitable);
    if (reply.stall) {
      // The client gives up and closes; its close (or the server's stop) ends the wait.
      std::array<char, 256> sink{};
      boost::system::error_code ec;
      // Reads from the TCP socket beneath the TLS layer, so whatever arrives first, bytes or the
      // close, ends the wait. The error is caught in ec because a close is the expected outcome.
      co_await stream.next_layer().async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (reply.abrupt) {
      boost::system::error_code ec;
      // Closing the socket directly skips the TLS closing message, so the client sees a connection
      // that broke off rather than one that ended.
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream.lowest_layer().close(ec);
      co_return;
    }
    boost::system::error_code ec;
    // Sends the TLS closing message, which marks the end of a body sent without a length. An error
    // is ignored, since the client may already be gone.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

HubStandin::HubStandin(const fs::path& folder) : s_(std::make_shared<State>()) {
  // The handler holds a plain pointer because the server is a member of the state: a shared
  // pointer kept in there would make the state own itself and never be freed.
  s_->server.emplace(folder / "hub-cert.pem",
                     [s = s_.get()](test_support::TlsLoopbackServer::Stream stream) {
                       return serve(s, std::move(stream));
                     });
}

HubStandin::~HubStandin() { s_->server.reset(); }

std::string HubStandin::address() const {
  return fmt::format("https://127.0.0.1:{}", s_->server->port());
}
const fs::path& HubStandin::ca_file() const { return s_->server->ca_file(); }

void HubStandin::put_file(const std::string& repo, const std::string& path, Bytes bytes) {
  std::lock_guard guard(s_->mutex);
  HubEntry entry;
  // Hash and size are taken while bytes still holds the content; the move comes last.
  entry.etag = fmt::format("\"{}\"", sha256_hex(bytes));
  entry.size = std::to_string(bytes.size());
  entry.bytes = std::move(bytes);
  s_->repos[repo][path] = std::move(entry);
}

void HubStandin::set_published(const std::string& repo, const std::string& path,
                               std::optional<std::string> etag, std::optional<std::string> size) {
  std::lock_guard guard(s_->mutex);
  // Creates the file with no bytes if it isn't there yet. Call it after put_file, which replaces
  // the whole entry and so the published values as well.
  auto& entry = s_->repos[repo][path];
  entry.etag = std::move(etag);
  entry.size = std::move(size);
}

void HubStandin::set_faults(const HubFaults& faults) {
  std::lock_guard guard(s_->mutex);
  // Replaces the whole set, so a default HubFaults turns all faults off.
  s_->faults = faults;
}

void HubStandin::put_model_record(const std::string& repo, std::string json) {
  std::lock_guard guard(s_->mutex);
  s_->records[repo] = std::move(json);
}

void HubStandin::set_model_status(const std::string& repo, int status) {
  std::lock_guard guard(s_->mutex);
  s_->record_statuses[repo] = status;
}

std::vector<HubRequest> HubStandin::requests() const {
  std::lock_guard guard(s_->mutex);
  // Returns a copy made under the lock, so the caller can read it while more requests come in.
  return s_->requests;
}

void HubStandin::clear_requests() {
  std::lock_guard guard(s_->mutex);
  s_->requests.clear();
}

}  // namespace tavrin::standins
