/*
 * Serves files and package index pages over HTTPS from a folder on disk. Each connection carries
 * one request: serve reads it, answer notes the target and builds the response, and serve writes
 * it and closes the TLS session. Index pages are made anew for each request from the wheels on
 * disk, and their links lead back to the "/files/" route of the same server.
 */
#include "tavrin/standins/package_site.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <optional>

#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/tls_server.hpp"

namespace tavrin::standins {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using Stream = test_support::TlsLoopbackServer::Stream;

// The mutex guards only the list of targets. The root is set before the server starts and isn't
// changed afterwards, so it is read without the lock.
struct PackageSite::State {
  fs::path root;
  mutable std::mutex mutex;
  std::vector<std::string> asked;
  // Last, so that it stops before what its connections read.
  std::optional<test_support::TlsLoopbackServer> server;
};

namespace {

// A project's name as an index compares it: lower case, each run of "-", "_" and "." one "-".
std::string normalized(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // Adds a dash only if the last character isn't one already: "My__Pkg.x" becomes "my-pkg-x".
      if (out.empty() || out.back() != '-') out += '-';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The simple index page of a project: every wheel whose name's first part is the project.
std::string index_page(const fs::path& wheels, const std::string& project) {
  std::string page = "<!DOCTYPE html><html><body>\n";
  std::error_code ec;
  // With the error code given, a missing folder yields no entries instead of an exception, and the
  // page comes out without links.
  for (const auto& entry : fs::directory_iterator(wheels, ec)) {
    const std::string file = entry.path().filename().string();
    // A wheel's name has its project before the first dash: "My_Pkg-1.0-py3-none-any.whl" gives
    // "My_Pkg", normalized to "my-pkg". The project passed in must already be normalized, as it is
    // compared as it stands.
    if (!file.ends_with(".whl") || normalized(file.substr(0, file.find('-'))) != project) continue;
    page += fmt::format("<a href=\"/files/{0}#sha256={1}\">{0}</a><br>\n", file,
                        sha256_hex(test_support::read_all(entry.path())));
  }
  return page + "</body></html>\n";
}

http::response<http::string_body> answer(PackageSite::State& s, const std::string& target) {
  {
    // The lock covers just the note, so reading and hashing large files doesn't hold up other
    // connections. The target is noted with its query, which is dropped only for the lookup below.
    std::lock_guard guard(s.mutex);
    s.asked.push_back(target);
  }
  http::response<http::string_body> res{http::status::ok, 11};
  const std::string path = target.substr(0, target.find('?'));
  std::error_code ec;
  // Refuses two dots anywhere in the path, so a file named "a..b" can't be fetched either.
  if (path.find("..") != std::string::npos) {
    res.result(http::status::not_found);
  } else if (path.starts_with("/files/")) {
    const fs::path file = s.root / "wheels" / path.substr(7);
    if (fs::is_regular_file(file, ec)) {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = test_support::read_all(file);
    } else {
      res.result(http::status::not_found);
    }
  } else if (path.size() > 1 && path.ends_with("/")) {
    // "/simple/My.Pkg/" loses its last slash, and the part after the slash that is then last,
    // "My.Pkg", is the project. An unknown project gets a page without links and status 200, not
    // 404.
    const std::string trimmed = path.substr(0, path.size() - 1);
    res.set(http::field::content_type, "text/html");
    res.body() = index_page(s.root / "wheels", normalized(trimmed.substr(trimmed.rfind('/') + 1)));
  } else if (fs::is_regular_file(s.root / path.substr(1), ec)) {
    res.set(http::field::content_type, "application/octet-stream");
    res.body() = test_support::read_all(s.root / path.substr(1));
  } else {
    res.result(http::status::not_found);
  }
  res.keep_alive(false);
  // Works out the Content-Length from the body, so it has to follow the last change to it.
  res.prepare_payload();
  return res;
}

asio::awaitable<void> serve(PackageSite::State* s, Stream stream) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  auto res = answer(*s, std::string(req.target()));
  co_await http::async_write(stream, res, asio::use_awaitable);
  boost::system::error_code ec;
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

PackageSite::PackageSite(const fs::path& folder, const fs::path& root)
    : s_(std::make_shared<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // The root and the certificate's folder must be ready before the next step starts the server,
  // whose connections read the root.
  s_->root = root;
  fs::create_directories(folder);
  // A plain pointer, since the server lives inside the state and an owning one would keep the
  // state alive forever.
  s_->server.emplace(folder / "packages-cert.pem",
                     [s = s_.get()](Stream stream) { return serve(s, std::move(stream)); });
}

PackageSite::~PackageSite() { s_->server.reset(); }

std::string PackageSite::address() const {
  return fmt::format("https://127.0.0.1:{}", s_->server->port());
}
const fs::path& PackageSite::ca_file() const { return s_->server->ca_file(); }

std::vector<std::string> PackageSite::asked() const {
  std::lock_guard guard(s_->mutex);
  return s_->asked;
}

}  // namespace tavrin::standins
