#include "tavrin/standins/centre.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/certificate.hpp"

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
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::thread thread;
  fs::path ca_file;
  unsigned short port = 0;
  std::array<std::uint8_t, 32> cluster{};
  mutable std::mutex mutex;
  unsigned told_status = 0;
  unsigned told_count = 0;
  std::vector<CentreReport> reports;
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

asio::awaitable<void> serve(CentreStandin::State* s, tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), s->tls);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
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
  } catch (const std::exception&) {
    // A client that went away; the next connection is served as usual.
  }
}

asio::awaitable<void> accept(CentreStandin::State* s) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await s->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(*s->io, serve(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

CentreStandin::CentreStandin(const fs::path& folder,
                             const std::array<std::uint8_t, 32>& cluster_public_key)
    : s_(std::make_shared<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  s_->cluster = cluster_public_key;
  auto [cert, key] = test_support::self_signed_certificate();
  s_->ca_file = folder / "centre-cert.pem";
  std::ofstream(s_->ca_file) << cert;
  s_->tls.use_certificate_chain(asio::buffer(cert));
  s_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor->open(at.protocol());
  s_->acceptor->bind(at);
  s_->acceptor->listen();
  s_->port = s_->acceptor->local_endpoint().port();
  asio::co_spawn(*s_->io, accept(s_.get()), asio::detached);
  s_->thread = std::thread([s = s_.get()] { s->io->run(); });
}

CentreStandin::~CentreStandin() {
  s_->io->stop();
  s_->thread.join();
  // The acceptor goes before its context; the context takes the connections' tasks with it.
  s_->acceptor.reset();
  s_->io.reset();
}

std::string CentreStandin::address() const { return fmt::format("https://127.0.0.1:{}", s_->port); }
const fs::path& CentreStandin::ca_file() const { return s_->ca_file; }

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
