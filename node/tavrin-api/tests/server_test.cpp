// The HTTP server over real sockets on 127.0.0.1, with a small Beast client: routing, body limits,
// streamed answers, keep-alive, timeouts, stop() and TLS; the backend's blocking calls kept off
// the server's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "fake_ports.hpp"
#include "tavrin/api/plain_routes.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/api/step_channel.hpp"
#include "tavrin/test_support/certificate.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::api::server_test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using http::verb;
using network::Task;
using namespace std::chrono_literals;
// Makes an awaited operation hand back its error code as a tuple element instead of throwing it. A
// failed read or write is therefore a value that the tests can inspect, and a call site that drops
// the tuple also drops the error.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The coroutine reads `text` through the closure, so the handler has to outlive its running call.
// It copies the text into each response, which lets one route answer any number of requests.
Handler says(std::string text) {
  return [text = std::move(text)](Request) -> net::awaitable<Response> {
    co_return Response::text(200, "text/plain", text);
  };
}

// Answers with the length of the body it received, not the body itself: a request of 3,000,000
// bytes comes back as the text "3000000". That is enough to show that every byte reached the
// handler.
Handler echo_size() {
  return [](Request r) -> net::awaitable<Response> {
    co_return Response::text(200, "text/plain", std::to_string(r.message.body().size()));
  };
}

// Port 0 lets the system choose a free port, so tests do not collide. The real port is known only
// after the listener is bound, which is why clients connect to `local_endpoint()` and not to this
// value.
const tcp::endpoint kAnyLoopbackPort{net::ip::make_address("127.0.0.1"), 0};

// Suspends the coroutine without blocking its thread, so a server running on the same executor
// goes on working during the wait.
Task<void> pause(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Waits up to five seconds for `done` to hold.
template <class Condition>
Task<bool> eventually(Condition done) {
  // The condition is tested before the first pause, so one that already holds costs no time.
  // Otherwise 500 pauses of 10 ms make up the five seconds.
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await pause(10ms);
  }
  // The last pause of the loop is followed by no test inside it, so one more is made here.
  co_return done();
}

// `error` has to be looked at first. After a failed write `message` is still default-constructed,
// and Beast gives such a response the status 200.
struct Reply {
  beast::error_code error;
  http::response<http::string_body> message;
};

// One kept-alive client connection.
template <class Stream>
struct BasicClient {
  Stream stream;
  // A read may take in bytes past the end of one answer. They stay here for the next read, so
  // every read of HTTP messages on this connection has to use this same buffer.
  beast::flat_buffer buffer;

  // Forwards whatever the stream needs: an executor for plain TCP, or an executor and an SSL
  // context for TLS.
  template <class... A>
  explicit BasicClient(A&&... a) : stream(std::forward<A>(a)...) {}

  // Deadlines, connecting and closing belong to the TCP layer. For a TLS stream this reaches
  // through the encryption to it; for a plain stream it is the stream itself.
  beast::tcp_stream& socket() { return beast::get_lowest_layer(stream); }

  // Sends one request and reads its whole answer. Calls on one client must follow one another,
  // since they share the stream and the buffer. Transport failures come back in `Reply::error`,
  // while an HTTP refusal such as 404 is an ordinary answer with no error.
  Task<Reply> call(verb method, std::string_view target, std::string_view body = {},
                   bool chunked = false) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    // A chunked request declares no length, so the server can learn the size only as the body
    // arrives. Otherwise a POST states its length even when empty, as Content-Length: 0, and a GET
    // without a body states none.
    if (chunked)
      request.chunked(true);
    else if (!body.empty() || method == verb::post)
      request.prepare_payload();
    Reply reply;
    // One deadline covers both the write and the read below. A server that does not answer shows
    // up as a timeout error after ten seconds, not as a test that hangs.
    socket().expires_after(10s);
    auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
    if (wec) {
      reply.error = wec;
      co_return reply;
    }
    http::response_parser<http::string_body> parser;
    // Lifts the parser's own cap on body size, so that a large answer cannot fail on the client's
    // side.
    parser.body_limit(boost::none);
    // An answer to HEAD carries the Content-Length of the body it leaves out. Without this the
    // parser would wait for bytes that are not coming.
    if (method == verb::head) parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    reply.error = rec;
    // Taken even when the read failed, so after an error the message may be incomplete.
    reply.message = parser.release();
    co_return reply;
  }

  // Whether the server closed the connection (a read ends without data).
  Task<bool> closed_by_server() {
    // Reads straight from the stream and does not look into `buffer`, so the answer before it
    // should have been read to its end. A byte that arrives counts as "not closed".
    socket().expires_after(10s);
    char byte;
    auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), use_tuple);
    // An end of file and a reset both count as closed. A timeout means the opposite: the
    // connection was still open when the client's own ten seconds ran out.
    co_return ec&& ec != beast::error::timeout;
  }
};
using Client = BasicClient<beast::tcp_stream>;

// A failed connect is recorded as a test failure, but the client is still returned and is never
// null. The calls that follow then fail with errors of their own.
Task<std::unique_ptr<Client>> connect(const tcp::endpoint& to) {
  auto client = std::make_unique<Client>(co_await net::this_coro::executor);
  auto [ec] = co_await client->stream.async_connect(to, use_tuple);
  EXPECT_FALSE(ec) << ec.message();
  co_return client;
}

// Gives null when the server could not start, after recording the reason as a failure. Callers
// check the pointer before they use it.
std::unique_ptr<HttpServer> start(net::any_io_executor executor, Router router,
                                  ServerOptions options = {}) {
  auto started = HttpServer::start(std::move(executor), kAnyLoopbackPort, std::move(router),
                                   std::move(options));
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  return started ? std::move(*started) : nullptr;
}

// A streamed answer fed by the test through a channel; `dropped` turns true when the server lets
// the stream go.
struct FedStream {
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // Empty until the handler has run for a request, so a test waits for `has_value()` before it
  // sends. Resetting it ends the stream, and a later request puts a new sender in its place.
  std::optional<StepChannel<std::string>::Sender> sender;

  // The handler keeps a pointer to this object and writes `sender` through it. The object must
  // therefore stay in place and outlive every request the route may still serve.
  Handler handler() {
    return [this](Request) -> net::awaitable<Response> {
      auto executor = co_await net::this_coro::executor;
      auto [send, stream] = StepChannel<std::string>::make(executor);
      sender.emplace(std::move(send));
      struct Flag {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Flag() { *flag = true; }
      };
      // Held through a shared pointer so that the closure below can be copied. All copies then
      // pull from the same channel, which a test that wraps `r.stream` in two closures relies on.
      auto shared = std::make_shared<StepChannel<std::string>::Stream>(std::move(stream));
      auto flag = std::make_shared<Flag>(Flag{dropped});
      Response r;
      r.headers.emplace_back("content-type", "text/plain");
      r.stream = [shared, flag]() -> net::awaitable<std::optional<std::string>> {
        auto item = co_await shared->next();
        // The result has two layers, and either one being empty ends the stream. An empty string
        // is different: it is an item like any other and is passed on.
        if (!item || !*item) co_return std::nullopt;
        co_return std::move(**item);
      };
      co_return r;
    };
  }
};

// Reads a chunked answer's header, then its body until it holds `want`.
template <class Stream>
Task<bool> read_until(BasicClient<Stream>& c, http::response_parser<http::string_body>& parser,
                      std::string_view want) {
  // May be called several times with one parser, which keeps the body it has gathered. `want` is
  // therefore the whole body from its start: after "one " the next call asks for "one two", not
  // "two".
  c.socket().expires_after(10s);
  if (!parser.is_header_done()) {
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, use_tuple);
    if (ec) co_return false;
  }
  // Compares lengths only, so the loop can stop before the closing chunk has been read. A caller
  // that wants to use the connection again must still read the message to its end.
  while (parser.get().body().size() < want.size() && !parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, parser, use_tuple);
    if (ec) co_return false;
  }
  // The match is exact. Wrong bytes, an answer that ended early, or more data than was asked for
  // all give false.
  co_return parser.get().body() == want;
}

// All the calls go through one client, so each answer also shows that the one before it left the
// connection usable. Server and client share the test's executor, which the client gives up at
// each `co_await`.
TEST(HttpServer, RoutesOnOneKeptAliveConnection) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::get, "/hello", says("hi"))
        .route(verb::post, "/items/{id}",
               [](Request r) -> net::awaitable<Response> {
                 co_return Response::text(200, "text/plain",
                                          r.params.at("id") + " " + r.message.body());
               })
        .route(verb::get, "/peer",
               [](Request r) -> net::awaitable<Response> {
                 co_return Response::text(
                     200, "text/plain",
                     r.peer.address().to_string() + ":" + std::to_string(r.peer.port()));
               })
        .route(verb::get, "/throws", [](Request) -> net::awaitable<Response> {
          throw std::runtime_error("broken");
          // Not reached, but it makes the lambda a coroutine. The exception is then raised when
          // the server awaits the handler; without this line it would be thrown by the call
          // itself.
          co_return Response{};
        });
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    // Ends the test before a null server is used. gtest's own ASSERT macros contain a plain
    // `return`, which a coroutine may not have.
    CO_ASSERT_TRUE(server);
    auto client = co_await connect(server->local_endpoint());

    struct Case {
      verb method;
      std::string_view target, body;
      unsigned status;
      std::string want;
    };
    // Order matters: the request after "/throws" shows that the connection survived it. "/items/7"
    // with the body "apple" gives "7 apple", the id from the path and then the body, and a query
    // string does not keep "/hello" from matching.
    const std::vector<Case> cases{
        {verb::get, "/hello", "", 200, "hi"},
        {verb::post, "/items/7", "apple", 200, "7 apple"},
        {verb::post, "/hello", "", 405, ""},
        {verb::get, "/nowhere", "", 404, ""},
        {verb::get, "/throws", "", 500, "the server failed to answer this request"},
        {verb::get, "/hello?again=1", "", 200,
         "hi"},  // the connection lives on after a failed handler
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target));
      Reply r = co_await client->call(c.method, c.target, c.body);
      CO_ASSERT_TRUE(!r.error);
      EXPECT_EQ(r.message.result_int(), c.status);
      EXPECT_EQ(r.message.body(), c.want);
      EXPECT_TRUE(r.message.keep_alive());
    }
    // The route was registered for GET alone, and HEAD is answered from it: the Content-Length is
    // 2, the size of "hi", with no body. The empty Allow field shows that this is not a 405.
    Reply head = co_await client->call(verb::head, "/hello");
    EXPECT_EQ(head.message.result_int(), 200u);
    EXPECT_EQ(head.message[http::field::content_length], "2");
    EXPECT_EQ(head.message[http::field::allow], "");

    Reply peer = co_await client->call(verb::get, "/peer");
    // What the server sees as its peer is the client's local end of the same connection, so the
    // two ports must agree.
    const auto mine = client->socket().socket().local_endpoint();
    EXPECT_EQ(peer.message.body(), "127.0.0.1:" + std::to_string(mine.port()));
    // Still one connection after all these calls: none of them made the server open a second or
    // lose the first.
    EXPECT_EQ(server->connections(), 1u);
    server->stop();
  });
}

TEST(HttpServer, FallbackAnswersWhatNoRouteTakes) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::get, "/hello", says("hi")).fallback(says("panel"));
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    auto client = co_await connect(server->local_endpoint());
    Reply r = co_await client->call(verb::get, "/app/page");
    EXPECT_EQ(r.message.body(), "panel");
    // The path is known and only the method is wrong, so the answer is 405 and not the fallback's
    // "panel". The Allow field lists HEAD beside GET although no route names it.
    Reply wrong_method = co_await client->call(verb::delete_, "/hello");
    EXPECT_EQ(wrong_method.message.result_int(), 405u);
    EXPECT_EQ(wrong_method.message[http::field::allow], "GET,HEAD");
    server->stop();
  });
}

TEST(HttpServer, BodyLimits) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    // Without a third argument a route takes the server's default limit. The cases below place it
    // between 1,500,000 and 3,000,000 bytes.
    router.route(verb::post, "/default", echo_size())
        .route(verb::post, "/updates/load", echo_size(), kNoBodyLimit)
        .route(verb::post, "/small", echo_size(), 1000);
    // A route whose refusals are in its own shape, as the model-serving dialects' are.
    Router shaped;
    // The form is set on this router before it is merged. After the merge "/small" is still
    // refused in plain text, so the form stays with the routes it came with and does not spread to
    // the others.
    shaped.route(verb::post, "/shaped", echo_size(), 1000);
    shaped.refusal_form([](unsigned status, std::string_view message) {
      return Response::text(status, "application/json",
                            R"({"error":")" + std::string(message) + R"("})");
    });
    router.merge(std::move(shaped));
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);

    struct Case {
      std::string_view target;
      std::size_t size;
      bool chunked;
      unsigned status;
    };
    // The limit itself is allowed: with 1000 set, a body of 1000 bytes passes and one of 1001 is
    // refused. The oversized cases run both with a declared length and chunked, since the server
    // finds out at different moments.
    const std::vector<Case> cases{
        {"/small", 1000, false, 200},
        {"/small", 1001, false, 413},
        {"/small", 1001, true, 413},  // no declared length: refused as the body arrives
        {"/default", 1'500'000, false, 200},
        {"/default", 3'000'000, false, 413},
        {"/updates/load", 3'000'000, false, 200},
        {"/updates/load", 3'000'000, true, 200},
        {"/shaped", 1001, false, 413},
        {"/shaped", 1001, true, 413},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size) +
                   (c.chunked ? " chunked" : ""));
      // Each case gets its own connection, because a 413 ends the one it was sent on.
      auto client = co_await connect(server->local_endpoint());
      const std::string body(c.size, 'x');
      Reply r = co_await client->call(verb::post, c.target, body, c.chunked);
      // A refused body is not read: the connection may close under a client still sending it.
      if (c.status == 413 && r.error) continue;
      CO_ASSERT_TRUE(!r.error);
      EXPECT_EQ(r.message.result_int(), c.status);
      if (c.status == 200) {
        EXPECT_EQ(r.message.body(), std::to_string(c.size));
      }
      if (c.status == 413 && c.target == "/shaped") {
        EXPECT_EQ(r.message.body(), R"({"error":"the request's body is too large"})");
        EXPECT_EQ(r.message[boost::beast::http::field::content_type], "application/json");
      } else if (c.status == 413) {
        EXPECT_EQ(r.message.body(), "the request's body is too large");
        EXPECT_TRUE(co_await client->closed_by_server());
      }
    }
    // The service goes on.
    auto client = co_await connect(server->local_endpoint());
    // The two bytes of "ok" are counted as "2", on a new connection, after all the refusals above.
    Reply after = co_await client->call(verb::post, "/small", "ok");
    EXPECT_EQ(after.message.body(), "2");
    server->stop();
  });
}

// After a 413 the server reads nothing more: a client that keeps sending soon finds the connection
// closed, having got no further than what the sockets' buffers hold.
TEST(HttpServer, ClosesAtOnceAfterA413) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::post, "/small", echo_size(), 1000);
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "declared");
      auto client = co_await connect(server->local_endpoint());
      // Written by hand so that the head goes out without its body. The declared length is 1 GiB,
      // more than the loop below ever sends, so the request cannot come to its end.
      const std::string head =
          chunked ? "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  : "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n";
      co_await net::async_write(client->stream, net::buffer(head), use_tuple);
      // The size line of a chunk is in hexadecimal: 100000 there equals 0x100000, or 1,048,576
      // bytes. Each piece is thus one complete, well-formed chunk, or 1 MiB of a plain body.
      const std::string piece =
          chunked ? "100000\r\n" + std::string(0x100000, 'x') + "\r\n" : std::string(0x100000, 'x');
      std::size_t sent = 0;
      // Bounds the loop at 256 MiB, so the test ends even if the server takes everything it is
      // sent.
      constexpr std::size_t kMost = 256u << 20;
      while (sent < kMost) {
        client->socket().expires_after(10s);
        auto [ec, n] = co_await net::async_write(client->stream, net::buffer(piece), use_tuple);
        if (ec) break;
        // Counts whole pieces only; the bytes of a write that broke off are left out.
        sent += n;
      }
      // With pieces of 1 MiB, 31 accepted pieces still pass and 32 do not. The allowance is for
      // data that the system's socket buffers take in although the server reads none of it.
      EXPECT_LT(sent, 32u << 20) << "the server went on reading the refused body";
    }
    server->stop();
  });
}

// The checks of the head run before the body is read: a refused request with a body is answered
// without waiting for the body and its connection closes; one without a body keeps its connection;
// what an admitting check notes reaches the handler.
TEST(HttpServer, ChecksTheHeadBeforeTheBody) {
  test_support::run_async([]() -> Task<void> {
    // Counts runs of the handler. It is shared with the closure so that the test can read it after
    // the router has been moved into the server.
    auto bodies_read = std::make_shared<int>(0);
    Router router;
    router.route(
        verb::post, "/load",
        [bodies_read](Request r) -> net::awaitable<Response> {
          ++*bodies_read;
          co_return Response::text(200, "text/plain", r.caller.key_name.value_or("-"));
        },
        kNoBodyLimit);
    // The check works on the same request that the handler later receives. Returning a response
    // refuses the call with it, and returning nothing admits it; the key name set here is what the
    // handler then answers with.
    router.check_heads(
        [](Request& r) -> net::awaitable<std::optional<Response>> {
          if (r.header("x-key") != "right")
            co_return Response::text(401, "text/plain", "wants its key");
          r.caller.key_name = "checked";
          co_return std::nullopt;
        },
        true);
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);

    // A head that announces 64 MiB and none of them sent.
    auto client = co_await connect(server->local_endpoint());
    const std::string head = "POST /load HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n";
    co_await net::async_write(client->stream, net::buffer(head), use_tuple);
    http::response<http::string_body> refused;
    client->socket().expires_after(10s);
    // Had the server waited for the announced body, this read would end in the ten-second timeout,
    // since the client sends none of it.
    auto [ec, n] = co_await http::async_read(client->stream, client->buffer, refused, use_tuple);
    CO_ASSERT_TRUE(!ec);
    EXPECT_EQ(refused.result_int(), 401u);
    EXPECT_EQ(refused.body(), "wants its key");
    // The announced body is still outstanding, so bytes that follow on this connection would
    // belong to it and not to a new request. That is why it cannot be kept.
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_TRUE(co_await client->closed_by_server());

    // No body: refused, and the connection goes on, to an admitted call and to the fallback's 404.
    auto kept = co_await connect(server->local_endpoint());
    http::request<http::empty_body> bare{verb::post, "/load", 11};
    bare.set(http::field::host, "x");
    // States outright that no body follows. The server then knows where the next request begins
    // and can keep the connection after the refusal.
    bare.content_length(0);
    co_await http::async_write(kept->stream, bare, use_tuple);
    http::response<http::string_body> first;
    auto [fec, fn] = co_await http::async_read(kept->stream, kept->buffer, first, use_tuple);
    CO_ASSERT_TRUE(!fec);
    EXPECT_EQ(first.result_int(), 401u);
    EXPECT_TRUE(first.keep_alive());
    http::request<http::string_body> keyed{verb::post, "/load", 11};
    keyed.set(http::field::host, "x");
    // The same connection that was just refused is admitted now: the check looks at each request's
    // own head, not at the connection.
    keyed.set("x-key", "right");
    keyed.body() = "abc";
    keyed.prepare_payload();
    co_await http::async_write(kept->stream, keyed, use_tuple);
    http::response<http::string_body> admitted;
    auto [aec, an] = co_await http::async_read(kept->stream, kept->buffer, admitted, use_tuple);
    CO_ASSERT_TRUE(!aec);
    EXPECT_EQ(admitted.result_int(), 200u);
    EXPECT_EQ(admitted.body(), "checked");
    Reply unknown = co_await kept->call(verb::get, "/nothing-here");
    EXPECT_EQ(unknown.message.result_int(), 401u);  // the router's own 404 meets the check too
    // Four requests were made and only the one with the key reached the handler. The other three
    // were answered by the check.
    EXPECT_EQ(*bodies_read, 1);
    server->stop();
  });
}

// A listener serves so many connections at once, and so many from one address; the next ones get
// a 503 and are closed, and a place that frees is taken again.
TEST(HttpServer, CapsOpenConnections) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::get, "/hello", says("hi"));
    // The two caps are set so that each can be met alone: two connections from one address fill
    // its share while the listener still has room for a third.
    ServerOptions options;
    options.connections_most = 3;
    options.per_address_most = 2;
    // Every caller of this test is on this computer: none finds room past the cap here.
    options.loopback_room = 0;
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router), options);
    CO_ASSERT_TRUE(server);
    auto from = [&](const char* address) -> Task<std::unique_ptr<Client>> {
      auto client = std::make_unique<Client>(ex);
      client->socket().socket().open(tcp::v4());
      client->socket().socket().bind(tcp::endpoint(net::ip::make_address(address), 0));
      auto [ec] = co_await client->socket().async_connect(server->local_endpoint(), use_tuple);
      EXPECT_FALSE(ec) << ec.message();
      co_return client;
    };
    std::vector<std::unique_ptr<Client>> served;
    served.push_back(co_await from("127.0.0.1"));
    served.push_back(co_await from("127.0.0.1"));
    // A connect succeeds as soon as the system has queued the connection, which may be before the
    // server has counted it. Waiting here makes sure that the next client, and not one of these
    // two, is over the cap.
    CO_ASSERT_TRUE(co_await eventually([&] { return server->connections() == 2; }));
    auto one_too_many = co_await from("127.0.0.1");  // over the cap of its address
    // Brings the count to three, which also shows that the refused connection before it holds no
    // place.
    served.push_back(co_await from("127.0.0.2"));
    CO_ASSERT_TRUE(co_await eventually([&] { return server->connections() == 3; }));
    // This address has no connection yet, so its own cap of two is not the reason: the listener's
    // three places are all taken.
    auto over_all = co_await from("127.0.0.3");  // over the listener's cap
    // Neither client has sent a request. The 503 comes unasked, as soon as the connection is
    // accepted, and then the connection is closed.
    for (auto* refused : {one_too_many.get(), over_all.get()}) {
      http::response<http::string_body> m;
      refused->socket().expires_after(10s);
      auto [ec, n] = co_await http::async_read(refused->stream, refused->buffer, m, use_tuple);
      CO_ASSERT_TRUE(!ec);
      EXPECT_EQ(m.result_int(), 503u);
      EXPECT_EQ(m[http::field::retry_after], "1");
      EXPECT_TRUE(co_await refused->closed_by_server());
    }
    for (auto& client : served) {
      Reply r = co_await client->call(verb::get, "/hello");
      EXPECT_EQ(r.message.body(), "hi");
    }
    served.erase(served.begin());
    CO_ASSERT_TRUE(co_await eventually([&] { return server->connections() == 2; }));
    auto again = co_await from("127.0.0.1");
    Reply r = co_await again->call(verb::get, "/hello");
    EXPECT_EQ(r.message.body(), "hi");
    server->stop();
  });
}

TEST(HttpServer, AnswersExpectContinueOnlyWithinTheLimit) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    // The limit of 10 lies between the two bodies: "hello" has 5 bytes and the other has 19.
    router.route(verb::post, "/small", echo_size(), 10);
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    for (const std::string_view body :
         {std::string_view("hello"), std::string_view("far too long a body")}) {
      auto client = co_await connect(server->local_endpoint());
      const std::string head =
          "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      co_await net::async_write(client->stream, net::buffer(head), use_tuple);
      http::response<http::string_body> first;
      // A 100 answer has no body, so this read ends with its header. Reading the final answer
      // needs a second message and the same buffer.
      auto [ec, n] = co_await http::async_read(client->stream, client->buffer, first, use_tuple);
      CO_ASSERT_TRUE(!ec);
      if (body.size() > 10) {
        EXPECT_EQ(first.result_int(), 413u);  // refused before the client sends the body
        continue;
      }
      EXPECT_EQ(first.result_int(), 100u);
      // The body goes out only after the 100 has arrived. A server that waited for the body before
      // answering would leave the read above to time out.
      co_await net::async_write(client->stream, net::buffer(body), use_tuple);
      http::response<http::string_body> last;
      auto [lec, ln] = co_await http::async_read(client->stream, client->buffer, last, use_tuple);
      CO_ASSERT_TRUE(!lec);
      EXPECT_EQ(last.result_int(), 200u);
      EXPECT_EQ(last.body(), "5");
    }
    server->stop();
  });
}

TEST(HttpServer, RefusesBadAndOversizedHeaders) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::get, "/hello", says("hi"));
    ServerOptions options;
    // Small enough that the field of 2000 letters below exceeds it, while the other two requests
    // stay well within it and fail for reasons of their own.
    options.header_limit = 1024;
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router), options);
    CO_ASSERT_TRUE(server);

    // These are written as raw text because they break the protocol. In the last one the two
    // lengths disagree, so it is unclear whether the body is five bytes or six; it must be refused
    // and not settled by a guess.
    const std::vector<std::pair<std::string, unsigned>> cases{
        {"NOT HTTP AT ALL\r\n\r\n", 400},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
        {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         400},
    };
    for (const auto& [raw, status] : cases) {
      auto client = co_await connect(server->local_endpoint());
      co_await net::async_write(client->stream, net::buffer(raw), use_tuple);
      http::response<http::string_body> m;
      auto [ec, n] = co_await http::async_read(client->stream, client->buffer, m, use_tuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(m.result_int(), status);
      // After such input there is no telling where a next request would begin, so each refusal
      // also ends the connection.
      EXPECT_TRUE(co_await client->closed_by_server());
    }
    server->stop();
  });
}

TEST(HttpServer, StreamsChunkByChunk) {
  test_support::run_async([]() -> Task<void> {
    FedStream fed;
    Router router;
    router.route(verb::post, "/stream", fed.handler()).route(verb::get, "/hello", says("hi"));
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    auto client = co_await connect(server->local_endpoint());

    http::request<http::string_body> request{verb::post, "/stream", 11};
    request.prepare_payload();
    co_await http::async_write(client->stream, request, use_tuple);
    http::response_parser<http::string_body> parser;
    // The sender appears only once the request has reached the handler. Using it earlier would
    // read an empty optional.
    CO_ASSERT_TRUE(co_await eventually([&] { return fed.sender.has_value(); }));
    fed.sender->send("one ");
    // The first chunk arrives while the stream is still open.
    CO_ASSERT_TRUE(co_await read_until(*client, parser, "one "));
    EXPECT_TRUE(parser.get().chunked());
    EXPECT_FALSE(parser.is_done());
    // In chunked coding a chunk of length zero marks the end of the body. An empty item must
    // therefore be skipped, or the "two" after it would be lost.
    fed.sender->send("");  // nothing to send: no chunk, and not the end
    fed.sender->send("two");
    fed.sender.reset();  // the end
    CO_ASSERT_TRUE(co_await read_until(*client, parser, "one two"));
    // Reads the closing chunk, which `read_until` may have left behind. Without it those bytes
    // would stand in front of the next answer on this connection.
    auto [ec, n] = co_await http::async_read(client->stream, client->buffer, parser, use_tuple);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body(), "one two");
    EXPECT_TRUE(co_await eventually([&] { return fed.dropped->load(); }));
    // The same connection serves the next request.
    Reply next = co_await client->call(verb::get, "/hello");
    EXPECT_EQ(next.message.body(), "hi");
    server->stop();
  });
}

TEST(HttpServer, DropsTheStreamWhenTheClientGoes) {
  test_support::run_async([]() -> Task<void> {
    FedStream fed;
    Router router;
    router.route(verb::get, "/stream", fed.handler()).route(verb::get, "/hello", says("hi"));
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    {
      // The client lives in this inner block only; leaving the block destroys it and closes its
      // socket while the test still holds the sender.
      auto client = co_await connect(server->local_endpoint());
      http::request<http::string_body> request{verb::get, "/stream", 11};
      co_await http::async_write(client->stream, request, use_tuple);
      CO_ASSERT_TRUE(co_await eventually([&] { return fed.sender.has_value(); }));
      fed.sender->send("first");
      http::response_parser<http::string_body> parser;
      CO_ASSERT_TRUE(co_await read_until(*client, parser, "first"));
      // The client leaves while the stream has nothing more to say.
    }
    EXPECT_TRUE(co_await eventually([&] { return fed.dropped->load(); }));
    // No item is waiting to be written at this point, so no failing write can tell the server that
    // the client has gone. It has to notice the closed connection while it waits for the stream.
    EXPECT_TRUE(co_await eventually([&] { return server->connections() == 0; }));
    EXPECT_FALSE(fed.sender->send("late"));  // the stream is gone
    auto client = co_await connect(server->local_endpoint());
    Reply r = co_await client->call(verb::get, "/hello");
    EXPECT_EQ(r.message.body(), "hi");
    server->stop();
  });
}

// A stream's opening waits for the first item before the head goes out: "no" answers a whole 400
// in the stream's place, anything else opens the stream with that item first. A client that
// leaves while the opening waits drops the stream.
TEST(HttpServer, AStreamsOpeningMayAnswerInItsPlace) {
  test_support::run_async([]() -> Task<void> {
    FedStream fed;
    Handler streamed = fed.handler();
    // Captures by reference, so `streamed` and `fed` must outlive the server's use of this
    // handler. They are declared before the server and destroyed after it.
    Handler opened = [&](Request request) -> net::awaitable<Response> {
      auto made = streamed(std::move(request));
      Response r = co_await std::move(made);
      // The slot through which the two closures work together: the opening puts the first item in,
      // and the stream takes it out again.
      auto first = std::make_shared<std::optional<std::string>>();
      auto rest = std::move(r.stream);
      // Runs before the head is sent, when the status can still be chosen. A returned response
      // replaces the stream, and returning nothing lets it begin.
      r.opening = [rest, first]() -> net::awaitable<std::optional<Response>> {
        auto next = rest();
        *first = co_await std::move(next);
        if (*first == "no") co_return Response::text(400, "text/plain", "refused");
        co_return std::nullopt;
      };
      // `rest` is copied into both closures, and the copies draw on one channel. What the opening
      // has read cannot be read again, so it must be handed on from `first`.
      r.stream = [rest, first]() -> net::awaitable<std::optional<std::string>> {
        // `std::exchange` gives the stored item out once and leaves the slot empty. With "first "
        // and "second" sent, the first call returns "first " from the slot and the second goes to
        // the channel.
        if (*first) co_return std::exchange(*first, std::nullopt);
        auto next = rest();
        co_return co_await std::move(next);
      };
      co_return r;
    };
    Router router;
    router.route(verb::get, "/stream", opened).route(verb::get, "/hello", says("hi"));
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    auto client = co_await connect(server->local_endpoint());
    http::request<http::string_body> request{verb::get, "/stream", 11};
    co_await http::async_write(client->stream, request, use_tuple);
    CO_ASSERT_TRUE(co_await eventually([&] { return fed.sender.has_value(); }));
    fed.sender->send("no");
    http::response<http::string_body> refused;
    client->socket().expires_after(10s);
    // The refusal is read as one complete message. That leaves the connection ready for the
    // request to "/hello" that follows.
    auto [ec, n] = co_await http::async_read(client->stream, client->buffer, refused, use_tuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(refused.body(), "refused");
    EXPECT_TRUE(co_await eventually([&] { return fed.dropped->load(); }));
    Reply next = co_await client->call(verb::get, "/hello");
    EXPECT_EQ(next.message.body(), "hi");

    // The item opens the stream.
    fed.sender.reset();
    fed.dropped = std::make_shared<std::atomic<bool>>(false);
    co_await http::async_write(client->stream, request, use_tuple);
    // The old sender was reset before this request went out, so a value here belongs to the new
    // run of the handler and not to the earlier one.
    CO_ASSERT_TRUE(co_await eventually([&] { return fed.sender.has_value(); }));
    fed.sender->send("first ");
    fed.sender->send("second");
    http::response_parser<http::string_body> parser;
    CO_ASSERT_TRUE(co_await read_until(*client, parser, "first second"));
    EXPECT_EQ(parser.get().result_int(), 200);
    fed.sender.reset();
    EXPECT_TRUE(co_await eventually([&] { return fed.dropped->load(); }));

    // A client that leaves before the first item.
    fed.dropped = std::make_shared<std::atomic<bool>>(false);
    {
      auto leaving = co_await connect(server->local_endpoint());
      co_await http::async_write(leaving->stream, request, use_tuple);
      CO_ASSERT_TRUE(co_await eventually([&] { return fed.sender.has_value(); }));
    }
    // Polls with an empty item, which adds no bytes to an answer, until `send()` reports that
    // nobody is left to receive it.
    EXPECT_TRUE(co_await eventually([&] { return !fed.sender->send(""); }));  // the stream is gone
    server->stop();
  });
}

TEST(HttpServer, AsksForChunksOnlyAsTheClientTakesThem) {
  test_support::run_async([]() -> Task<void> {
    // Counts how often the server asks for a piece. Each piece has 65,536 bytes, so the count
    // shows how far the server runs ahead of a client that reads nothing.
    auto asked = std::make_shared<std::size_t>(0);
    Router router;
    router.route(verb::get, "/endless", [asked](Request) -> net::awaitable<Response> {
      Response r;
      r.stream = [asked]() -> net::awaitable<std::optional<std::string>> {
        ++*asked;
        co_return std::string(65536, 'x');
      };
      co_return r;
    });
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router));
    CO_ASSERT_TRUE(server);
    auto client = co_await connect(server->local_endpoint());
    http::request<http::string_body> request{verb::get, "/endless", 11};
    co_await http::async_write(client->stream, request, use_tuple);
    // The client reads nothing: once the socket's buffers are full the server stops asking.
    std::size_t before = 0;
    bool settled = false;
    // Up to 25 rounds of 200 ms, five seconds in all. The count has settled when a whole round
    // passes without a new request for a piece.
    for (int i = 0; i < 25 && !settled; ++i) {
      before = *asked;
      co_await pause(200ms);
      settled = *asked == before;
    }
    EXPECT_TRUE(settled);
    // The product stays below 64 MiB only if fewer than 1024 pieces were asked for.
    EXPECT_LT(before * 65536, 64u << 20);
    // The client leaves while the server is still held up by a full socket, and that must not keep
    // the connection open.
    client.reset();
    EXPECT_TRUE(co_await eventually([&] { return server->connections() == 0; }));
    server->stop();
  });
}

TEST(HttpServer, ClosesAnIdleConnection) {
  test_support::run_async([]() -> Task<void> {
    Router router;
    router.route(verb::get, "/hello", says("hi"));
    ServerOptions options;
    // Far shorter than the ten seconds `closed_by_server` waits, so the server's timeouts come
    // first and are not mistaken for the client's own.
    options.io_timeout = 200ms;
    options.idle_timeout = 200ms;
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router), options);
    CO_ASSERT_TRUE(server);
    // One that never sends, one that stalls inside its header, one that stalls inside its body.
    const std::vector<std::string> sent{"", "GET /hel",
                                        "POST /hello HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
    for (const auto& s : sent) {
      auto client = co_await connect(server->local_endpoint());
      if (!s.empty()) co_await net::async_write(client->stream, net::buffer(s), use_tuple);
      // A single byte of an answer would make this false: the stalled connections are expected to
      // close without a reply.
      EXPECT_TRUE(co_await client->closed_by_server()) << s;
    }
    server->stop();
  });
}

TEST(HttpServer, StopEndsOpenStreamsFromAnotherThread) {
  // The server on a pool of its own threads; the test stops it from the test's thread.
  net::thread_pool pool(2);
  // Destroyed before the pool, as it is declared after it, while the handler running on the pool's
  // threads points into it. The test therefore joins the pool at its end, before any local is
  // destroyed.
  FedStream fed;
  Router router;
  router.route(verb::get, "/stream", fed.handler());
  auto started = HttpServer::start(pool.get_executor(), kAnyLoopbackPort, std::move(router));
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  test_support::run_async([&]() -> Task<void> {
    auto client = co_await connect(server->local_endpoint());
    http::request<http::string_body> request{verb::get, "/stream", 11};
    co_await http::async_write(client->stream, request, use_tuple);
    http::response_parser<http::string_body> parser;
    client->socket().expires_after(10s);
    // The head arrives although no item has been sent. This response sets no `opening`, so the
    // server need not wait for the stream before it answers.
    auto [ec, n] =
        co_await http::async_read_header(client->stream, client->buffer, parser, use_tuple);
    CO_ASSERT_TRUE(!ec);
    server->stop();
    server->stop();  // again: nothing more happens
    // The chunked body has not been closed by its final chunk, so a connection that ends here is
    // an error to the parser and not a normal end.
    auto [rec, rn] = co_await http::async_read(client->stream, client->buffer, parser, use_tuple);
    EXPECT_TRUE(rec);  // the answer broke off
    EXPECT_TRUE(
        co_await eventually([&] { return fed.dropped->load() && server->connections() == 0; }));
    // The listener closes on its own strand, soon.
    bool refused = false;
    // At most 100 tries, 50 ms apart, or about five seconds. A connect that still succeeds only
    // means that the listener has not closed yet.
    for (int i = 0; i < 100 && !refused; ++i) {
      auto late = std::make_unique<Client>(co_await net::this_coro::executor);
      // Asks the server for its address after `stop()`, so the endpoint has to remain available
      // once the listener is shut.
      auto [cec] = co_await late->stream.async_connect(server->local_endpoint(), use_tuple);
      refused = static_cast<bool>(cec);
      if (!refused) co_await pause(50ms);
    }
    EXPECT_TRUE(refused);
  });
  // The server goes first, then `join()` waits for the pool's threads to finish what is left.
  // After that no handler can touch `fed`.
  server.reset();
  pool.join();
}

// Updates whose lookup of an installer blocks until the test lets it go (a disk that is slow to
// answer), and which run their blocking calls on a pool of their own.
class SlowDiskUpdates : public testing::FakeUpdates {
 public:
  // Has to be given a real future before the first lookup, since waiting on an empty one is
  // undefined. Being shared, it releases every waiting thread at once.
  std::shared_future<void> disk;
  // Written by the pool's threads and read by the test, hence atomic; mutable because the lookup
  // that counts is const.
  mutable std::atomic<int> waiting{0};
  // Declared last and so destroyed first. Its destructor joins the threads, which may still be
  // using the two members above.
  net::thread_pool pool{4};

  std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                        std::string_view version) const override {
    // Counted before the wait, so a count of two means that both downloads have got as far as the
    // blocking lookup.
    ++waiting;
    disk.wait();
    return FakeUpdates::update_installer(name, version);
  }
};

TEST(HttpServer, TwoSlowDownloadsLeaveTheServersThreadsToOtherCallers) {
  test_support::TempFolder tmp;
  const std::string installer(3 << 20, 'i');  // three pieces
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a download opens it.
  std::ofstream(tmp.path / "setup.exe", std::ios::binary) << installer;
  auto backend = std::make_shared<SlowDiskUpdates>();
  auto cluster = std::make_shared<testing::FakeCluster>();
  backend->installers.emplace("setup.exe", tmp.path / "setup.exe");
  std::promise<void> disk;
  backend->disk = disk.get_future().share();
  Router router;
  // The runner sends the blocking lookups to the backend's own pool. On the server's two threads,
  // two waiting downloads would leave no thread to answer "/metrics".
  router.route(verb::get, "/updates/{name}",
               update_file_handler(backend, BlockingRunner(backend->pool.get_executor())));
  router.route(verb::get, "/metrics", metrics_handler(cluster));
  // As many threads as slow downloads.
  net::thread_pool threads(2);
  auto server = start(threads.get_executor(), std::move(router));
  ASSERT_TRUE(server);
  const auto at = server->local_endpoint();
  // Records whether the promise has been fulfilled. Doing so twice would throw, and not doing it
  // at all would leave the lookups blocked when the test fails early.
  bool released = false;
  test_support::run_async([&]() -> Task<void> {
    auto executor = co_await net::this_coro::executor;
    auto downloads = std::make_shared<std::vector<Reply>>();
    // Its arguments live in its own frame: a download may outlast this body when the test fails.
    auto download = [](tcp::endpoint to, std::shared_ptr<std::vector<Reply>> into) -> Task<void> {
      auto c = co_await connect(to);
      into->push_back(co_await c->call(verb::get, "/updates/setup.exe"));
    };
    net::co_spawn(executor, download(at, downloads), net::detached);
    net::co_spawn(executor, download(at, downloads), net::detached);
    // Makes sure both lookups are under way before the next request is sent. Otherwise "/metrics"
    // might be answered simply because it came first.
    CO_ASSERT_TRUE(co_await eventually([&] { return backend->waiting.load() == 2; }));

    // Both downloads wait on the disk, and the server still answers.
    auto other = co_await connect(at);
    auto metrics = co_await other->call(verb::get, "/metrics");
    EXPECT_FALSE(metrics.error) << metrics.error.message();
    EXPECT_EQ(metrics.message.result_int(), 200u);
    EXPECT_EQ(metrics.message.body(), "tavrin_members 1\n");

    disk.set_value();
    released = true;
    CO_ASSERT_TRUE(co_await eventually([&] { return downloads->size() == 2; }));
    for (const auto& got : *downloads) {
      EXPECT_EQ(got.message.result_int(), 200u);
      // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 3 MiB each.
      EXPECT_TRUE(got.message.body() == installer);
    }
  });
  // The threads a failed run left waiting on the disk are let go, so that the pool can end.
  if (!released) disk.set_value();
  server->stop();
}

TEST(HttpServer, ListenReportsTheSystemsError) {
  // Never run: `listen` binds at once and reports its result without any handler being called.
  net::io_context io;
  auto first = HttpServer::listen(io.get_executor(), kAnyLoopbackPort);
  ASSERT_TRUE(first);
  // Takes the exact port the system gave the first listener, which is still open, so binding it
  // again has to fail.
  auto second = HttpServer::listen(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second);
  // This is Linux's own text for the error, passed on unchanged.
  EXPECT_EQ(second.error().message, "Address already in use");
}

TEST(HttpServer, ServesOverTls) {
  const auto [cert, key] = test_support::self_signed_certificate();
  auto context = tls_server_context(cert, key);
  ASSERT_TRUE(context) << context.error().message;

  test_support::run_async([&]() -> Task<void> {
    // One feed for each streaming route, because a feed holds a single sender. Both are declared
    // before the server, whose handlers point to them.
    FedStream whole, left;
    Router router;
    router.route(verb::get, "/hello", says("hi"))
        .route(verb::get, "/whole", whole.handler())
        .route(verb::get, "/stream", left.handler());
    ServerOptions options;
    options.tls = *context;
    auto ex = co_await net::this_coro::executor;
    auto server = start(ex, std::move(router), options);
    CO_ASSERT_TRUE(server);

    // Trusts the test's certificate and nothing else, as no system store is loaded. With peer
    // verification on, the handshake succeeds only if the server presents a certificate that this
    // one vouches for.
    net::ssl::context trusting(net::ssl::context::tls_client);
    trusting.add_certificate_authority(net::buffer(cert));
    trusting.set_verify_mode(net::ssl::verify_peer);
    BasicClient<beast::ssl_stream<beast::tcp_stream>> client(ex, trusting);
    // The order is fixed: TCP connects first, then TLS shakes hands, and only then may HTTP be
    // sent. The `connect` helper covers the first step alone, so both are written out here.
    auto [cec] = co_await client.socket().async_connect(server->local_endpoint(), use_tuple);
    CO_ASSERT_TRUE(!cec);
    auto [hec] = co_await client.stream.async_handshake(net::ssl::stream_base::client, use_tuple);
    CO_ASSERT_TRUE(!hec);
    Reply r = co_await client.call(verb::get, "/hello");
    EXPECT_EQ(r.message.body(), "hi");
    // A whole stream over TLS (the server's reads that watch the peer are cancelled and resumed
    // between its writes), then another request on the same connection.
    {
      http::request<http::string_body> request{verb::get, "/whole", 11};
      co_await http::async_write(client.stream, request, use_tuple);
      CO_ASSERT_TRUE(co_await eventually([&] { return whole.sender.has_value(); }));
      http::response_parser<http::string_body> parser;
      whole.sender->send("one ");
      CO_ASSERT_TRUE(co_await read_until(client, parser, "one "));
      whole.sender->send("two");
      whole.sender.reset();
      // Takes the closing chunk off the connection before the next call, which uses the same
      // buffer.
      auto [ec, n] = co_await http::async_read(client.stream, client.buffer, parser, use_tuple);
      CO_ASSERT_TRUE(!ec);
      EXPECT_EQ(parser.get().body(), "one two");
      Reply again = co_await client.call(verb::get, "/hello");
      EXPECT_EQ(again.message.body(), "hi");
    }
    // A client that leaves in the middle of a stream.
    http::request<http::string_body> request{verb::get, "/stream", 11};
    co_await http::async_write(client.stream, request, use_tuple);
    CO_ASSERT_TRUE(co_await eventually([&] { return left.sender.has_value(); }));
    left.sender->send("secret");
    http::response_parser<http::string_body> parser;
    CO_ASSERT_TRUE(co_await read_until(client, parser, "secret"));
    // Closes the TCP socket under the encryption without a TLS shutdown, so the server sees the
    // connection break off and gets no orderly goodbye.
    client.socket().close();
    EXPECT_TRUE(co_await eventually([&] { return left.dropped->load(); }));

    // A plain-HTTP client gets no answer.
    auto plain = co_await connect(server->local_endpoint());
    Reply refused = co_await plain->call(verb::get, "/hello");
    // The request is not a TLS handshake, so the server cannot take it as one. An answer in plain
    // HTTP would leave this error empty and fail the test.
    EXPECT_TRUE(refused.error);
    server->stop();
  });
}

TEST(TlsServerContext, RefusesKeysThatDoNotFit) {
  const auto [cert, key] = test_support::self_signed_certificate();
  const auto [other_cert, other_key] = test_support::self_signed_certificate();
  EXPECT_TRUE(tls_server_context(cert, key));
  // Each half is valid by itself; only the pair is wrong. It is found when the context is built,
  // before any client connects.
  auto mismatched = tls_server_context(cert, other_key);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "the TLS private key does not belong to the certificate");
  EXPECT_FALSE(tls_server_context("not a certificate", key));
  EXPECT_FALSE(tls_server_context(cert, "not a key"));
}

}  // namespace
}  // namespace tavrin::api::server_test
