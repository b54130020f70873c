// The office TLS server on real loopback sockets: who is let in, who is closed without an answer,
// and that callers who stall in their set-up do not hold the others up.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "tavrin/api/server.hpp"
#include "tavrin/service/office/certificate.hpp"
#include "tavrin/service/office/tls_server.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/tls_http.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = api::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Runs the office TLS server on loopback and watches which callers get an answer. OfficeServer
// makes a certificate, wraps a bound listener with TLS and the address list, and feeds its
// connections to the general HTTP server with one route. tls_get plays the proper client, while
// connect_and_send and read_to_close play raw callers who stall, send garbage or speak plain HTTP.
// The server's set-up time and the clients' waits are chosen against each other, so changing one
// can empty a test of its meaning.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

api::Router models_router() {
  api::Router router;
  // The body is the caller's address, so a test can see that it reaches the handler through the
  // wrapped listener.
  router.route(http::verb::get, "/v1/models", [](api::Request r) -> asio::awaitable<api::Response> {
    co_return api::Response::text(200, "application/json", r.peer.address().to_string());
  });
  return router;
}

// An office server on loopback with a fresh certificate, and a client that trusts only it.
struct OfficeServer {
  OfficeServer(asio::any_io_executor executor, OfficeServerOptions options) {
    auto certificate = office_certificate(folder.path);
    EXPECT_TRUE(certificate);
    pem = office_certificate_pem(*certificate);
    auto tls = office_tls_config(certificate->certificate_der, certificate->key_der);
    auto bound =
        api::HttpServer::listen(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(bound && tls);
    auto listener = serve_office_api(std::move(*bound), std::move(*tls), std::move(options));
    EXPECT_TRUE(listener);
    // The port was chosen by the system, and it must be read here, before the listener is moved
    // into its source on the next step.
    at = listener->local_endpoint();
    server =
        api::HttpServer::serve(executor, at, std::move(*listener).into_source(), models_router());
    // The server's own certificate is the client's trust root. With verify_peer on, a handshake
    // that presents an unrelated certificate fails.
    client.add_certificate_authority(asio::buffer(pem));
    client.set_verify_mode(asio::ssl::verify_peer);
  }
  // Members are destroyed in reverse order, so the folder outlives the server.
  test_support::TempFolder folder;
  std::string pem;
  tcp::endpoint at;
  std::unique_ptr<api::HttpServer> server;
  asio::ssl::context client{asio::ssl::context::tls_client};
};

// The status of GET "/v1/models" over TLS, or 0 when the connection fails or is closed.
asio::awaitable<unsigned> tls_get(OfficeServer& s) {
  const auto got = co_await test_support::https_get(s.at, "/v1/models", s.client, "localhost", 5s);
  co_return got.status;
}

// Whatever the server sends before it closes, within `limit`; none when it is still open then.
asio::awaitable<std::optional<std::string>> read_to_close(tcp::socket& socket,
                                                          std::chrono::milliseconds limit) {
  // The socket is moved from, so the caller cannot use it afterwards, and the connection closes
  // when this coroutine returns.
  beast::tcp_stream stream(std::move(socket));
  // Set once before the loop, the limit covers the whole reading; set inside it, a slow trickle of
  // bytes could go on without end.
  stream.expires_after(limit);
  std::string got;
  for (;;) {
    char chunk[512];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    got.append(chunk, n);
    // A timeout means the server still holds the connection open. Any other error, be it an
    // orderly end or a reset, counts as closed.
    if (ec == beast::error::timeout) co_return std::nullopt;
    if (ec) co_return got;
  }
}

// The bytes are taken by value so that they stay alive in the coroutine frame until the write is
// done. An empty string connects and sends nothing.
asio::awaitable<tcp::socket> connect_and_send(const tcp::endpoint& at, std::string bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(at, asio::use_awaitable);
  if (!bytes.empty()) co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  co_return socket;
}

// "Connection: close" makes the server end the connection after its answer, so read_to_close sees
// the end and does not run into its limit.
const std::string kPlainRequest =
    "GET /v1/models HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// A TLS record header announcing a handshake, and nothing after it.
const std::string kStalledHello{"\x16\x03\x01\x00\x50", 5};

TEST(OfficeTlsServer, CallersThatStallOrSendGarbageAreClosedWhileOthersAreServed) {
  test_support::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Set-up may take 20 s here: a client held up behind the stalled callers would give up first
    // (it allows itself 5 s).
    OfficeServer s(executor, {{"127.0.0.1"}, false, 20s});
    auto silent = co_await connect_and_send(s.at, "");
    auto stalled = co_await connect_and_send(s.at, kStalledHello);
    // The first byte is that of a handshake record and the rest is not, so this caller fails in
    // the TLS handshake. The escape stops at the g, which is no hex digit, and the length counts
    // that byte plus 36 characters.
    auto garbage = co_await connect_and_send(
        s.at, std::string("\x16garbage that is no TLS record at all", 37));
    auto plain = co_await connect_and_send(s.at, kPlainRequest);
    EXPECT_EQ(co_await tls_get(s), 200u);
    // A failed handshake and plain HTTP while it is off are closed at once, without HTTP.
    for (auto* socket : {&garbage, &plain}) {
      // Three seconds is far below the 20 s allowed for set-up, so a close seen here comes from
      // the failure itself and not from the time running out.
      auto got = co_await read_to_close(*socket, 3s);
      CO_ASSERT_TRUE(got.has_value());
      // A failed handshake may still send a TLS alert, so the check is for no HTTP and not for no
      // bytes.
      EXPECT_EQ(got->find("HTTP/"), std::string::npos);
    }
    EXPECT_EQ(co_await tls_get(s), 200u);
  });
  test_support::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // With a short set-up time, the silent and the stalled caller are closed when it runs out.
    OfficeServer s(executor, {{"127.0.0.1"}, false, 300ms});
    auto silent = co_await connect_and_send(s.at, "");
    auto stalled = co_await connect_and_send(s.at, kStalledHello);
    for (auto* socket : {&silent, &stalled}) {
      auto got = co_await read_to_close(*socket, 5s);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "");
    }
    EXPECT_EQ(co_await tls_get(s), 200u);
  });
}

TEST(OfficeTlsServer, AllowedListAndPlainHttpSwitch) {
  struct Case {
    std::string what;
    std::vector<std::string> allowed;
    bool http;
    unsigned tls_status;  // 0: closed
    bool plain_answered;
  };
  const std::vector<Case> cases{
      {"loopback allowed, plain off", {"127.0.0.1"}, false, 200, false},
      {"loopback allowed, plain on", {"127.0.0.0/8"}, true, 200, true},
      {"loopback outside the list", {"10.0.0.0/8", "::1"}, true, 0, false},
      {"empty list", {}, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::run_async([&c]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      OfficeServer s(executor, {c.allowed, c.http, 2s});
      EXPECT_EQ(co_await tls_get(s), c.tls_status);
      auto plain = co_await connect_and_send(s.at, kPlainRequest);
      auto got = co_await read_to_close(plain, 3s);
      // A connection still open after 3 s stops the test here, so an empty text below means closed
      // and not merely quiet.
      CO_ASSERT_TRUE(got.has_value());
      if (c.plain_answered) {
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
        EXPECT_NE(got->find("127.0.0.1"), std::string::npos)
            << "the handler sees the caller's address";
      } else {
        EXPECT_EQ(*got, "") << "closed without an answer";
      }
    });
  }
}

TEST(OfficeTlsServer, SixtyFourCallersInSetUpHoldTheNextUntilOneEnds) {
  test_support::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    OfficeServer s(executor, {{"127.0.0.1"}, false, 20s});
    // The vector keeps the sockets open; dropping one would close it and give its permit back.
    std::vector<tcp::socket> silent;
    for (std::size_t i = 0; i < kSetUpPermits; ++i)
      silent.push_back(co_await connect_and_send(s.at, ""));
    // 1 marks that there is no outcome yet. tls_get gives 0 or an HTTP status, so it cannot be
    // mistaken for a result.
    auto answered = std::make_shared<std::atomic<unsigned>>(1);
    asio::co_spawn(
        executor,
        [&s, answered]() -> asio::awaitable<void> { answered->store(co_await tls_get(s)); },
        asio::detached);
    // Half a second is well within the client's own 5 s, so the waiting caller has not given up
    // when it is checked.
    asio::steady_timer wait(executor, 500ms);
    co_await wait.async_wait(use_tuple);
    EXPECT_EQ(answered->load(), 1u) << "the 65th caller waits for a permit";
    silent.front().close();
    // At most 100 waits of 20 ms, about 2 s. With the half second before, that still ends inside
    // the client's 5 s.
    for (int i = 0; i < 100 && answered->load() == 1u; ++i) {
      wait.expires_after(20ms);
      co_await wait.async_wait(use_tuple);
    }
    EXPECT_EQ(answered->load(), 200u) << "a permit came back when a silent caller left";
  });
}

TEST(OfficeTlsServer, StoppingTheServerFreesThePort) {
  test_support::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    OfficeServer s(executor, {{"127.0.0.1"}, false, 2s});
    EXPECT_EQ(co_await tls_get(s), 200u);
    s.server.reset();
    bool bound = false;
    // The port need not be free the moment the server is destroyed, so binding is tried up to 50
    // times. The 20 ms waits between tries let the loop run whatever closing work is left.
    for (int i = 0; i < 50 && !bound; ++i) {
      bound = api::HttpServer::listen(executor, s.at).has_value();
      asio::steady_timer wait(executor, 20ms);
      if (!bound) co_await wait.async_wait(use_tuple);
    }
    EXPECT_TRUE(bound);
  });
}

}  // namespace
}  // namespace tavrin::service::office
