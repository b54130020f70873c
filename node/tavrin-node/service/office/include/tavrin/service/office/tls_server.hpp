#pragma once
// The office TLS server: turns a bound TCP listener into ready connections for the HTTP server.
// It closes at once a caller outside the allowed list, tells a TLS client from a plain one by the
// first byte it sends, completes the TLS handshake (or keeps a plain connection when plain HTTP is
// on) and hands the connection with its caller's address to the HTTP server. A caller that says
// nothing, or stalls in its handshake, is closed after 5 seconds; at most 64 connections are in
// set-up at once and at most 64 ready ones wait for the HTTP server.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tavrin/api/server.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::office {

inline constexpr std::size_t kReadyConnections = 64;
inline constexpr std::size_t kSetUpPermits = 64;
inline constexpr std::chrono::seconds kSetUpTimeout{5};

struct OfficeServerOptions {
  std::vector<std::string> allowed;
  bool http = false;
  // How long a caller may take to send its first byte, and then to finish its TLS handshake.
  std::chrono::milliseconds set_up_timeout = kSetUpTimeout;
};

// What the HTTP server accepts from: the listener's local address and the ready connections.
// Dropping it (or closing its source) ends the accept loop and frees the port.
class OfficeListener {
 public:
  struct Shared;
  explicit OfficeListener(std::shared_ptr<Shared> shared);
  OfficeListener(OfficeListener&&) noexcept = default;
  OfficeListener& operator=(OfficeListener&&) noexcept = default;
  ~OfficeListener();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The listener as a source for api::HttpServer::serve, which then owns it: the server's end
  // drops it.
  api::ConnectionSource into_source() &&;
  // Ends the accept loop and refuses further connections.
  void close() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the accept loop on the listener; fails only when the listener's address does not read.
[[nodiscard]] Result<OfficeListener> serve_office_api(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<boost::asio::ssl::context> tls,
    OfficeServerOptions options);

}  // namespace tavrin::service::office
