#pragma once
// `HttpServer`: HTTP/1.1 over TCP, or over TLS for the API on the local network, serving one
// router. Each connection is a coroutine of its own on a strand of the given executor; it reads a
// request's header, matches the route, runs the route's checks of the head and applies its body
// limit before reading the body, and hands the handler the request with the peer's address. A
// refused request's body is never read into memory: the connection closes after the refusal,
// reading and dropping what the client still sends for a moment so that the refusal reaches it.
// Connections beyond a listener's cap (loopback callers have some room beyond it), or beyond the
// cap for one address, get a 503 and are closed the same way. Whole
// answers go out with Content-Length, streamed ones chunked, the next chunk asked for only once the
// last is written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::api {

struct ServerOptions {
  // None: plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The request line and header fields together.
  std::uint32_t header_limit = 32 * 1024;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a request's header may take to arrive whole, the TLS handshake too; and the longest
  // pause while a body arrives or an answer is written (a slow but steady transfer goes on).
  std::chrono::milliseconds io_timeout{30'000};
  // The connections served at once, and those from one address; the next one gets a 503.
  std::size_t connections_most = 512;
  std::size_t per_address_most = 128;
  // Connections beyond connections_most that only callers on this computer (loopback) may take,
  // so that the desktop app and local tools get in while strangers fill the cap.
  std::size_t loopback_room = 64;
};

// A connection accepted and made ready elsewhere (its caller checked, its TLS handshake done),
// handed to the server with its caller's address. The server serves it on its socket's executor
// when that is a strand, so give each connection a strand of its own.
struct ReadyConnection {
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  std::variant<std::unique_ptr<TlsStream>, boost::asio::ip::tcp::socket> stream;
  boost::asio::ip::tcp::endpoint peer;
};

// Where a server takes its connections from, in place of a listener of its own.
struct ConnectionSource {
  // The next ready connection; none once the source has ended.
  std::function<boost::asio::awaitable<std::optional<ReadyConnection>>()> next;
  // Ends the source, waking a `next` that waits; safe from any thread, and more than once.
  std::function<void()> close;
};

class HttpServer {
 public:
  // A listener bound to `endpoint` (port 0: the system picks one); the error holds the system's
  // text of a failed bind.
  static Result<boost::asio::ip::tcp::acceptor> listen(
      boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);
  // Serves `router` on a bound listener until stopped.
  static std::unique_ptr<HttpServer> serve(boost::asio::ip::tcp::acceptor listener, Router router,
                                           ServerOptions options = {});
  // Serves `router` on the connections `source` hands over, on `executor`, until stopped or the
  // source ends; `local` is what local_endpoint() tells. Stopping closes the source.
  static std::unique_ptr<HttpServer> serve(boost::asio::any_io_executor executor,
                                           boost::asio::ip::tcp::endpoint local,
                                           ConnectionSource source, Router router,
                                           ServerOptions options = {});
  // listen, then serve.
  static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor,
                                                   const boost::asio::ip::tcp::endpoint& endpoint,
                                                   Router router, ServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the server.
  ~HttpServer();

  // The address the listener is bound to.
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Closes the listener and every open connection, streamed answers included (their streams are
  // dropped). Safe from any thread, and more than once.
  void stop();
  // Connections open now.
  std::size_t connections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A TLS server context from a certificate chain and its private key, both PEM text; TLS 1.2 and
// later only.
Result<std::shared_ptr<boost::asio::ssl::context>> tls_server_context(
    std::string_view certificate_pem, std::string_view private_key_pem);

}  // namespace tavrin::api
