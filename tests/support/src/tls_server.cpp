// The tests' HTTPS server on loopback.
#include "tavrin/test_support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#include "tavrin/test_support/certificate.hpp"

namespace tavrin::test_support {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> serve_one(TlsLoopbackServer::Serve serve, TlsLoopbackServer::Stream stream) {
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await serve(std::move(stream));
  } catch (const std::exception&) {
    // A client that went away.
  }
}

}  // namespace

TlsLoopbackServer::TlsLoopbackServer(const std::filesystem::path& ca_file, Serve serve)
    : acceptor_(std::in_place, *io_), ca_file_(ca_file), serve_(std::move(serve)) {
  auto [cert, key] = self_signed_certificate();
  std::ofstream(ca_file_) << cert;
  tls_.use_certificate_chain(asio::buffer(cert));
  tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_->open(at.protocol());
  acceptor_->bind(at);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(*io_, accept(), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

TlsLoopbackServer::~TlsLoopbackServer() {
  io_->stop();
  thread_.join();
  // The acceptor goes before its context; the context takes the connections' tasks with it.
  acceptor_.reset();
  io_.reset();
}

asio::awaitable<void> TlsLoopbackServer::accept() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(*io_, serve_one(serve_, Stream(std::move(socket), tls_)), asio::detached);
  }
}

}  // namespace tavrin::test_support
