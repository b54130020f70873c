// The outgoing client against loopback servers: what it sends, what it trusts, its limits, the
// body read whole or streamed to a file, and the kinds of its failures.
#include "tavrin/api/outgoing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/test_support/tls_server.hpp"

namespace tavrin::api {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test_support::CannedHttpServer;
using test_support::TempFolder;
using test_support::TlsLoopbackServer;
using Stream = TlsLoopbackServer::Stream;

// Drives one awaitable to its end on a private io_context and returns its value, so a test can
// call coroutine code as a plain function. The context runs on the calling thread, so this returns
// only when the task and all work it left on that context are done.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // An exception thrown here leaves through io.run() into the test, where gtest reports it. It
    // also means `out` is never dereferenced empty below, since that line is reached only after a
    // normal finish.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

// A TLS server that reads one request and writes `answer` in pieces, `pause` apart, then waits
// `linger` before it closes.
struct ScriptedTls {
  explicit ScriptedTls(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms,
                       std::chrono::milliseconds linger = 0ms, bool read_request = true)
      : server(folder / "ca.pem", [=, this](Stream stream) -> asio::awaitable<void> {
          if (read_request) {
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            // The request is recorded before the first byte of the answer goes out, so a test that
            // has read an answer finds its request in the list. The lock ends with this block and
            // is not held across any co_await.
            std::lock_guard lock(mutex);
            seen.push_back(request);
          }
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (const auto& piece : pieces) {
            co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
            // The pause also follows the last piece, so the connection stays open for `pause` and
            // then `linger` after everything was written.
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
          }
          timer.expires_after(linger);
          co_await timer.async_wait(asio::use_awaitable);
          boost::system::error_code ec;
          // The client may have gone already, as it does after a time-out or a refused length.
          // Taking the error into `ec` keeps that from being thrown out of the handler.
          co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        }) {}
  std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  OutgoingRequest request(std::string_view path = "/") const {
    OutgoingRequest r;
    r.url = url(path);
    r.ca_file = server.ca_file();
    return r;
  }
  std::vector<http::request<http::string_body>> requests() {
    // Returns a copy made under the lock, because the handler may still be adding to the list on
    // the server's side.
    std::lock_guard lock(mutex);
    return seen;
  }

  TempFolder folder;
  std::mutex mutex;
  std::vector<http::request<http::string_body>> seen;
  // Declared last on purpose: the handler uses the folder, the mutex and the list, so they must
  // exist before the server starts and must outlive it when members are destroyed in reverse
  // order.
  TlsLoopbackServer server;
};

std::string answer(unsigned status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

TEST(Outgoing, SendsTheRequestAsGivenAndReadsTheAnswer) {
  ScriptedTls tls({answer(201, "made", "Content-Type: application/json\r\nX-Two: b\r\n")});
  OutgoingRequest r = tls.request("/api/v1/things?x=1");
  r.method = "POST";
  r.headers = {{"User-Agent", "tavrin-node/0.1.0"}, {"x-tavrin-signature", "c2ln"}};
  r.body = R"({"a":1})";
  auto got = run(call_outgoing(r));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The other assertions in these tests rely on the same thing.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->head.status, 201u);
  EXPECT_EQ(got->body, "made");
  // The server wrote "Content-Type", so a hit for the lower-case name shows that the lookup
  // ignores case. The pointer is checked with ASSERT because the next line dereferences it.
  ASSERT_NE(got->head.header("content-type"), nullptr);
  EXPECT_EQ(*got->head.header("content-type"), "application/json");
  EXPECT_EQ(got->head.length, 4u);
  // The reason is the text the server sent, here the "X" that answer() writes, and not the
  // standard phrase for 201.
  EXPECT_EQ(got->head.reason, "X");

  auto seen = tls.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method(), http::verb::post);
  EXPECT_EQ(seen[0].target(), "/api/v1/things?x=1");
  EXPECT_EQ(seen[0].body(), R"({"a":1})");
  // Host first, then the caller's headers in their order, then the length.
  std::vector<std::pair<std::string, std::string>> fields;
  // Beast iterates the fields in the order they were received, so this list shows the order on the
  // wire.
  for (const auto& f : seen[0]) fields.emplace_back(f.name_string(), f.value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:" + std::to_string(tls.server.port())},
      {"User-Agent", "tavrin-node/0.1.0"},
      {"x-tavrin-signature", "c2ln"},
      {"Content-Length", "7"}};
  // Comparing the whole list also fails on any header that was added without being asked for. The
  // length of 7 is the byte count of {"a":1}.
  EXPECT_EQ(fields, want);
}

// The length header as each kind of request has it.
TEST(Outgoing, ALengthOnlyWhereTheMethodWantsOne) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> length;  // none: no Content-Length
  };
  // An absent body and an empty one are different cases. POST without a body still announces 0,
  // and so does PUT with an empty one, while GET, DELETE and the unknown method FROB send no
  // length at all when they have no body.
  const std::vector<Case> cases = {{"GET", std::nullopt, std::nullopt},
                                   {"POST", std::nullopt, "0"},
                                   {"PUT", "", "0"},
                                   {"DELETE", std::nullopt, std::nullopt},
                                   {"PATCH", "x", "1"},
                                   {"FROB", std::nullopt, std::nullopt}};
  CannedHttpServer plain(answer(200, "ok"));
  for (const auto& c : cases) {
    OutgoingRequest r;
    r.method = c.method;
    r.url = "http://" + plain.address_text() + "/p";
    r.body = c.body;
    auto got = run(call_outgoing(r));
    ASSERT_TRUE(got) << c.method << ": " << got.error().message;
    EXPECT_EQ(got->body, "ok");
    // One server takes the calls of all cases in turn, so the last recorded request is the one
    // this case sent.
    const auto seen = plain.requests().back();
    EXPECT_EQ(seen.method_string(), c.method);
    auto length = seen.find(http::field::content_length);
    // Comparing optionals keeps a missing header apart from a header that says "0", which a
    // comparison of plain strings or numbers with a default would blur.
    EXPECT_EQ(length == seen.end() ? std::nullopt : std::optional<std::string>(length->value()),
              c.length)
        << c.method;
  }
}

TEST(Outgoing, TrustsTheSystemAndTheCallersAuthoritiesOnly) {
  ScriptedTls tls({answer(200, "ok")});
  // An empty folder of its own, so that "missing.pem" inside it surely does not exist.
  TempFolder other;
  struct Case {
    std::string name;
    std::string url;
    std::filesystem::path ca_file;
    std::optional<OutgoingFault> fault;
  };
  // The same server is used for the first four cases, and only the address or the CA file changes.
  // An empty ca_file leaves just the system's authorities, which do not know the one made for this
  // test, so that call ends in a tls failure. An unreadable CA file has a kind of its own, apart
  // from a certificate that was not accepted.
  const std::vector<Case> cases = {
      {"trusted", tls.url(), tls.server.ca_file(), std::nullopt},
      {"unknown authority", tls.url(), {}, OutgoingFault::tls},
      // The certificate names 127.0.0.1, not localhost.
      {"another name", "https://localhost:" + std::to_string(tls.server.port()) + "/",
       tls.server.ca_file(), OutgoingFault::tls},
      {"no CA file", tls.url(), other / "missing.pem", OutgoingFault::authorities},
      {"no address", "ftp://127.0.0.1/", {}, OutgoingFault::address},
  };
  for (const auto& c : cases) {
    OutgoingRequest r;
    r.url = c.url;
    r.ca_file = c.ca_file;
    r.limits.connect = 5s;
    auto got = run(call_outgoing(r));
    if (!c.fault) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fault, *c.fault) << c.name << ": " << got.error().message;
  }
}

TEST(Outgoing, RefusesAnAnswerOverTheCapBeforeReadingIt) {
  // A length of a terabyte that never comes: refused from the head, nothing made room for.
  ScriptedTls huge({"HTTP/1.1 200 OK\r\ncontent-length: 1099511627776\r\n\r\n"}, 0ms, 10s);
  OutgoingRequest r = huge.request();
  r.limits.idle = 5s;
  auto got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::too_large) << got.error().message;
  EXPECT_EQ(got.error().kind(), ErrorKind::TooLarge);

  // A chunked body has no length up front: refused as it passes the cap.
  const std::string chunk(600, 'a');
  // Chunk sizes are hexadecimal: 258 is 2*256 + 5*16 + 8 = 600, the length of `chunk`. Two of them
  // make a body of 1200 bytes, so a change to the chunk's length needs a change here too.
  ScriptedTls chunked({"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                       "258\r\n" + chunk + "\r\n", "258\r\n" + chunk + "\r\n", "0\r\n\r\n"});
  // Assigning a new request also puts the limits back to their defaults, so the idle limit set
  // above does not carry over.
  r = chunked.request();
  // The first chunk fits under 1000 bytes and the second brings the total to 1200, so the refusal
  // comes in the middle of the body.
  r.limits.most = 1000;
  got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::too_large) << got.error().message;

  // The cap is inclusive: a body of exactly 1200 bytes passes a limit of 1200.
  r.limits.most = 1200;
  got = run(call_outgoing(r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, chunk + chunk);
}

TEST(Outgoing, ASilentServerEndsTheCall) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
    bool read_request;
    // Filled by position in the table below: the connect limit, the idle limit for each read, then
    // the limit for the whole call, where nullopt means none.
    OutgoingLimits limits;
    std::string says;
  };
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      // Never reads the request, never answers.
      {"no head",
       {},
       0ms,
       true,
       {5s, 300ms, std::nullopt},
       "gave no answer (nothing within 300 ms)"},
      {"stops after the head",
       {head, "abc"},
       0ms,
       true,
       {5s, 300ms, std::nullopt},
       "stopped answering (nothing within 300 ms)"},
      // Each piece well inside the idle limit, the whole far past the whole call's.
      {"too slow on the whole",
       {head, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       100ms,
       true,
       {5s, 2s, 500ms},
       "did not answer within 500 ms"},
  };
  for (const auto& c : cases) {
    // The linger of 10 s keeps the server from closing after its last piece. A close would end the
    // call as a broken connection and not as a time-out.
    ScriptedTls tls(c.pieces, c.pause, 10s, c.read_request);
    OutgoingRequest r = tls.request();
    r.limits = c.limits;
    const auto start = std::chrono::steady_clock::now();
    auto got = run(call_outgoing(r));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fault, OutgoingFault::timed_out) << c.name << ": " << got.error().message;
    // All three cases share the kind timed_out, so the text is what tells which limit ended the
    // call and how far the answer had come.
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << got.error().message;
    // The bound lies well under the server's linger of 10 s, so it shows that the client's own
    // limit ended the call and not the server's close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

// The idle limit is on each read: a server that is slow but keeps sending is not cut off.
TEST(Outgoing, ASlowServerThatKeepsSendingIsHeard) {
  // The head goes out at once and the five letters follow 150 ms apart, so the last arrives after
  // about 750 ms. That is longer than the idle limit of 400 ms, yet no single gap comes near it,
  // so the call passes only if the limit starts anew with each read.
  ScriptedTls tls({"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "a", "b", "c", "d", "e"}, 150ms);
  OutgoingRequest r = tls.request();
  r.limits = {5s, 400ms, std::nullopt, 100};
  auto got = run(call_outgoing(r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "abcde");
}

TEST(Outgoing, ConnectionFailuresHaveTheirKinds) {
  // A port that nobody listens on.
  asio::io_context io;
  // Port 0 lets the system pick a free port. Its number is read before the close, after which
  // connecting to it is refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  OutgoingRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::refused) << got.error().message;
  EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(got.error().step, OutgoingStep::connecting);
  EXPECT_EQ(got.error().cause, asio::error::connection_refused);

  // A server that accepts and never takes part in the handshake: the connect limit holds it.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  mute.listen();
  r.url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
  r.limits.connect = 300ms;
  got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::timed_out) << got.error().message;
  EXPECT_EQ(got.error().step, OutgoingStep::connecting);

  // A name of the reserved domain that never resolves; the resolver has time to say so.
  r.url = "https://no-such-host.invalid/";
  // Longer than the 300 ms set above, so that the resolver's answer comes first and the result is
  // not_found, not timed_out.
  r.limits.connect = 10s;
  got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::not_found) << got.error().message;
}

TEST(Outgoing, AStatusIsAnAnswerUntilTheCallerAsksForSuccess) {
  ScriptedTls tls({answer(404, "none here")});
  // The lambda is called at once and its object lives until the end of this full expression, which
  // includes the whole of run(). Storing the awaitable and running it in a later statement would
  // leave the coroutine with captures that are gone.
  auto got = run([&]() -> asio::awaitable<Outgoing<std::string>> {
    auto call = co_await open_outgoing(tls.request());
    if (!call) co_return std::unexpected(call.error());
    EXPECT_EQ(call->head().status, 404u);
    // open_outgoing hands back a 404 as a normal call, and success() is what turns it into an
    // error. The body is then not read.
    if (auto ok = call->success(); !ok) co_return std::unexpected(ok.error());
    co_return co_await call->read_body();
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::status);
  EXPECT_EQ(got.error().status, 404u);
  // The server's reason was "X", so "Not Found" comes from the status number and not from the
  // wire. The message names host and port but not the path.
  EXPECT_EQ(got.error().message,
            "127.0.0.1:" + std::to_string(tls.server.port()) + " answered 404 Not Found");
}

TEST(Outgoing, StreamsTheBodyToAFileWithProgress) {
  TempFolder folder;
  const auto file = folder / "model.part";
  // Text already in the file shows what the flag does: with `false` below the body is appended to
  // it, and with `true` further down the file is started over.
  test_support::write_all(file, "kept:");
  const std::string body(200'000, 'x');
  ScriptedTls tls({answer(200, body)});
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto got = run([&]() -> asio::awaitable<Outgoing<std::uint64_t>> {
    auto call = co_await open_outgoing(tls.request());
    if (!call) co_return std::unexpected(call.error());
    co_return co_await call->body_to_file(
        file, false,
        [&](std::uint64_t done, std::optional<std::uint64_t> of) { seen.emplace_back(done, of); });
  }());
  ASSERT_TRUE(got) << got.error().message;
  // The count covers the body alone, 200,000 bytes, without the five of "kept:" that were there
  // before.
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(test_support::read_all(file), "kept:" + body);
  // At least three reports: one at zero before any data, one or more on the way, and one at the
  // full size.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().first, 0u);
  EXPECT_EQ(seen.back().first, body.size());
  EXPECT_EQ(seen.back().second, body.size());
  // Pairs compare by the bytes done first, so sorted means that progress never goes back.
  EXPECT_TRUE(std::ranges::is_sorted(seen));

  // Cut midway: what came stays in the file, and the call says it broke.
  ScriptedTls cut({"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n12345"}, 0ms, 0ms);
  got = run([&]() -> asio::awaitable<Outgoing<std::uint64_t>> {
    auto call = co_await open_outgoing(cut.request());
    if (!call) co_return std::unexpected(call.error());
    co_return co_await call->body_to_file(file, true);
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::broken) << got.error().message;
  // Only the five new bytes are left, so the earlier contents were dropped, and the failure did
  // not remove the partial file.
  EXPECT_EQ(test_support::read_all(file), "12345");
}

// A plain server that reads a request's head only, answers `answer` (none: nothing) and closes
// with the body unread, as a server does that refuses a request for its size.
struct EarlyAnswer {
  explicit EarlyAnswer(std::optional<std::string> answer)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), thread([this, answer] {
          asio::ip::tcp::socket socket(io);
          boost::system::error_code ec;
          acceptor.accept(socket, ec);
          std::string head;
          asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
          if (answer) asio::write(socket, asio::buffer(*answer), ec);
          socket.close(ec);
        }) {}
  // The thread waits in accept until a client connects, so each instance must be called once
  // before it goes out of scope, or the join would not return.
  ~EarlyAnswer() { thread.join(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/up";
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  // Declared after the io_context and the acceptor because the thread uses both as soon as it is
  // constructed.
  std::thread thread;
};

TEST(Outgoing, AnAnswerBeforeTheWholeRequestIsHeardThoughTheSendingBroke) {
  // Far more than the sockets' buffers hold, so the write is still going when the server closes.
  OutgoingRequest r;
  r.method = "POST";
  r.body = std::string(64u << 20, 'b');
  r.limits.idle = 10s;
  const std::string refusal = R"({"message":"the request is too large"})";
  {
    EarlyAnswer server(answer(413, refusal));
    r.url = server.url();
    auto got = run(call_outgoing(r));
    // The call succeeds though the body was never sent in full: after the write breaks, the client
    // still looks for an answer and prefers it to the write's error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->head.status, 413u);
    EXPECT_EQ(got->body, refusal);
  }
  // No answer: the write's own failure.
  EarlyAnswer silent(std::nullopt);
  r.url = silent.url();
  auto got = run(call_outgoing(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, OutgoingStep::sending) << got.error().message;
  // The cause is the operating system's error from the write, not an end-of-stream error from the
  // attempt to read an answer that followed it.
  EXPECT_EQ(got.error().cause.category(), boost::system::system_category());
  EXPECT_TRUE(got.error().message.starts_with("the call to 127.0.0.1:")) << got.error().message;
}

TEST(Outgoing, RedirectsAreFollowedWithinTheirBounds) {
  TempFolder folder;
  std::mutex mutex;
  std::vector<std::string> asked;
  // Atomic because the handler on the server's side reads it while the test sets it. It can be set
  // only once the server is constructed, and no request is sent before that.
  std::atomic<unsigned short> port{0};
  TlsLoopbackServer server(folder / "ca.pem", [&](Stream stream) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex);
      asked.push_back(target);
    }
    // An empty location marks a final target, which is answered with 200 and "arrived". The others
    // get a 302 to the address chosen here.
    std::string location;
    if (target == "/first") location = "second?x=1";  // relative to the address asked
    if (target == "/second?x=1")
      location = "https://127.0.0.1:" + std::to_string(port.load()) + "/last";
    if (target == "/loop") location = "/loop";
    if (target == "/plain") location = "http://127.0.0.1:1/";
    const std::string out = location.empty() ? answer(200, "arrived")
                                             : answer(302, "", "location: " + location + "\r\n");
    co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
    boost::system::error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  });
  port = server.port();
  auto request = [&](std::string_view path) {
    OutgoingRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(port.load()) + std::string(path);
    r.ca_file = server.ca_file();
    return r;
  };
  auto body = [&](std::string_view path, OutgoingRedirects redirects) {
    return run([&]() -> asio::awaitable<Outgoing<std::string>> {
      auto call = co_await open_outgoing_following(request(path), redirects);
      if (!call) co_return std::unexpected(call.error());
      co_return co_await call->read_body();
    }());
  };

  // The redirects are given as the most to follow and whether each must be https. This path needs
  // two, from /first to /second?x=1 and from there to /last, so it stays within 3.
  auto got = body("/first", {3, true});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "arrived");
  EXPECT_EQ(asked, (std::vector<std::string>{"/first", "/second?x=1", "/last"}));

  // Each answer points back to the same path, so the call follows three redirects and fails on the
  // next one. The failure has the kind `status`, as an answer did arrive.
  got = body("/loop", {3, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::status);
  EXPECT_EQ(got.error().message,
            "127.0.0.1:" + std::to_string(port.load()) + " redirected more than 3 times");
  got = body("/plain", {3, true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::address);
  EXPECT_EQ(got.error().message,
            "127.0.0.1:" + std::to_string(port.load()) +
                " redirected to http://127.0.0.1:1/, which is not an https:// address");
  // Without the rule the plain address is tried, and nobody listens there.
  got = body("/plain", {3, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, OutgoingFault::refused) << got.error().message;
}

TEST(Outgoing, TheBlockingFormRunsTheSameCall) {
  CannedHttpServer plain(answer(200, "plain"));
  OutgoingRequest r;
  r.url = "http://" + plain.address_text() + "/x";
  r.headers = {{"Accept", "application/json"}};
  // Called without an io_context or a coroutine, and it returns the same kind of result as
  // call_outgoing.
  auto got = call_outgoing_blocking(r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "plain");
  EXPECT_EQ(plain.requests().back()[http::field::accept], "application/json");
}

}  // namespace
}  // namespace tavrin::api
