#pragma once
// An HTTPS server of a test on 127.0.0.1: a self-signed certificate that clients are told to trust
// through a CA file, a port of its own, and one thread that runs its connections, each handed over
// after its TLS handshake. A connection that fails midway ends alone; the next is served as usual.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace tavrin::test_support {

class TlsLoopbackServer {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Serve = std::function<boost::asio::awaitable<void>(Stream)>;

  // Writes the certificate to `ca_file` and starts serving every connection with `serve`.
  TlsLoopbackServer(const std::filesystem::path& ca_file, Serve serve);
  // Stops the thread; the connections' tasks end with it.
  ~TlsLoopbackServer();
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  boost::asio::awaitable<void> accept();

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::filesystem::path ca_file_;
  unsigned short port_ = 0;
  Serve serve_;
  std::thread thread_;
};

}  // namespace tavrin::test_support
