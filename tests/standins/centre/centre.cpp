#include "tavrin/standins/centre.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/tls_server.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin::standins {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct CentreStandin::State {
  std::array<std::uint8_t, 32> cluster{};
  mutable std::mutex mutex;
  unsigned told_status = 0;
  unsigned told_count = 0;
  std::vector<CentreReport> reports;
  // Last, so that it stops before what its connections read.
  std::optional<test_support::TlsLoopbackServer> server;
};

namespace {

constexpr std::string_view kSignedPrefix = "ostqwi-bdsvzy-bddpmm-k3\n";

bool signed_by(const std::array<std::uint8_t, 32>& key, const std::string& body,
               const std::string& signature) {
  auto raw = from_base64(signature);
  if (!raw || raw->size() != crypto_sign_BYTES) return false;
  std::string text(kSignedPrefix);
  text += body;
  return crypto_sign_verify_detached(raw->data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.data()) == 0;
}

unsigned take_report(CentreStandin::State& s, const http::request<http::string_body>& req) {
  CentreReport r;
  r.target = std::string(req.target());
  r.content_type = std::string(req[http::field::content_type]);
  r.user_agent = std::string(req[http::field::user_agent]);
  r.signature = std::string(req["x-tavrin-signature"]);
  r.body = req.body();
  r.signed_by_cluster =
      req.method() == http::verb::post && signed_by(s.cluster, r.body, r.signature);
  std::lock_guard guard(s.mutex);
  if (s.told_count > 0) {
    --s.told_count;
    r.answered = s.told_status;
  } else {
    r.answered = r.signed_by_cluster ? 200 : 401;
  }
  s.reports.push_back(r);
  return r.answered;
}

asio::awaitable<void> serve(CentreStandin::State* s,
                            test_support::TlsLoopbackServer::Stream stream) {
  {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(16u << 20);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    const unsigned status = take_report(*s, parser.get());
    http::response<http::string_body> res{http::int_to_status(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "taken";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    boost::system::error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

CentreStandin::CentreStandin(const fs::path& folder,
                             const std::array<std::uint8_t, 32>& cluster_public_key)
    : s_(std::make_shared<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  s_->cluster = cluster_public_key;
  fs::create_directories(
      folder);  // the certificate's file is written there before any client reads it
  s_->server.emplace(folder / "centre-cert.pem",
                     [s = s_.get()](test_support::TlsLoopbackServer::Stream stream) {
                       return serve(s, std::move(stream));
                     });
}

CentreStandin::~CentreStandin() { s_->server.reset(); }

std::string CentreStandin::address() const {
  return fmt::format("https://127.0.0.1:{}", s_->server->port());
}
const fs::path& CentreStandin::ca_file() const { return s_->server->ca_file(); }

void CentreStandin::answer_next(unsigned status, unsigned count) {
  std::lock_guard guard(s_->mutex);
  s_->told_status = status;
  s_->told_count = count;
}

std::vector<CentreReport> CentreStandin::reports() const {
  std::lock_guard guard(s_->mutex);
  return s_->reports;
}

}  // namespace tavrin::standins
