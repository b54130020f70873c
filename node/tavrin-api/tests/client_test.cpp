// The control API's client against a loopback server that answers canned bytes: the answers it
// takes apart, the refusals it passes on, the bound on what it reads, and the envelopes of `Ask`.
#include "tavrin/api/client.hpp"
#include "tavrin/api/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tavrin/api/server.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::api {
namespace {

using test_support::CannedHttpServer;
using test_support::http_answer;
using test_support::run_to_value;

// An empty key means that no authorization header is sent. The parsed address is used unchecked,
// since it is the server's own text.
ServiceAddress address_of(const CannedHttpServer& server, std::string key = {}) {
  return ServiceAddress(*parse_socket_address(server.address_text()), std::move(key));
}

// Runs one call to its end and gives back the body or the error, without decoding any message, so
// the tests can look at the HTTP part alone.
Result<std::string> raw_call(const ServiceAddress& address, std::string method = "GetCluster",
                             std::string body = "") {
  return run_to_value(
      http_request_raw(address, std::move(method), "application/proto", std::move(body)));
}

// One canned answer, byte for byte, and what the client must make of it.
struct AnswerCase {
  const char* name;
  std::string answer;
  // The body on success, or the error text.
  bool ok;
  std::string expected;
};

TEST(ControlApiClient, TakesAnswersApartAsTheyCome) {
  const std::string not_http = "the service answered something that is not HTTP";
  const std::string chunked_error = "a malformed chunked answer";
  // Chunk sizes are hexadecimal: 1a is the 26 letters, 1f the 31 bytes of the small JSON. In the
  // answer marked gzip only the chunks are undone; the content is passed on as it came. Without a
  // length or chunks the body runs until the connection closes. A refusal gives the message of its
  // JSON body, and the bare status when there is none.
  const AnswerCase cases[] = {
      {"plain body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, "hi"},
      {"body until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", true,
       "to the end"},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true, "hello"},
      {"chunked in capitals after another coding",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, "
       "CHUNKED\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, "abcde"},
      {"chunk size with an extension",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: "
       "chunked\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       true, "abcdefghijklmnopqrstuvwxyz"},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\ng\r\nabc\r\n0\r\n\r\n", false,
       chunked_error},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", false, chunked_error},
      {"chunked body with a broken trailer",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nbad trailer\r\n\r\n",
       false, chunked_error},
      {"chunk shorter than its size",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nabc", false, chunked_error},
      {"status line of one word", "HTTP/1.1\r\n\r\n", false, not_http},
      {"no empty line after the head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, not_http},
      {"status not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, not_http},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, not_http},
      {"nothing at all", "", false, not_http},
      {"refusal with the service's sentence",
       http_answer(
           400, "application/json",
           R"({"code":"failed_precondition","message":"this device belongs to a cluster already"})"),
       false, "this device belongs to a cluster already"},
      {"refusal whose body is not JSON", http_answer(502, "text/html", "<html>bad gateway</html>"),
       false, "the service answered 502"},
      {"refusal whose JSON has no message",
       http_answer(404, "application/json", R"({"code":"not_found"})"), false,
       "the service answered 404"},
      {"refusal with a chunked Connect body",
       "HTTP/1.1 403 Forbidden\r\ntransfer-encoding: "
       "chunked\r\n\r\n1f\r\n{\"code\":\"x\",\"message\":\"no way\"}\r\n0\r\n\r\n",
       false, "no way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as each one answers with a single set of bytes.
    CannedHttpServer server(c.answer);
    auto result = raw_call(address_of(server));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().message, c.expected);
    }
  }
}

TEST(ControlApiClient, ABodyCutShortOfItsLengthIsABrokenCall) {
  // Three bytes of the ten announced. A close ends a body that has no length, but here it means
  // that something was lost.
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  auto result = raw_call(address_of(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "the call to " + server.address_text() + " broke: partial message");
}

TEST(ControlApiClient, NoServiceOnTheAddress) {
  // A port that was free a moment ago.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. It must be read before the close, since a closed
  // acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto result = raw_call(ServiceAddress(*parse_socket_address(address)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no Tavrin service answers on " + address +
                                        " (Connection refused): is tavrin-node serve running?");
  // The kind is checked beside the text, so that callers can tell an absent service from a refusal
  // without reading the sentence.
  EXPECT_TRUE(result.error().is(ErrorKind::Unavailable));
}

TEST(ControlApiClient, SendsOnePostThatAsksToClose) {
  CannedHttpServer server(http_answer(200, "application/proto", ""));
  // The length is given because these are bytes, not text: in Protobuf, field 1 with a length of
  // one and the letter k. They must arrive unchanged.
  ASSERT_TRUE(raw_call(address_of(server), "RevokeKey", std::string("\x0a\x01k", 3)));
  ASSERT_TRUE(raw_call(address_of(server, "secret-key"), "GetCluster"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method(), boost::beast::http::verb::post);
  EXPECT_EQ(first.target(), "/tavrin.v1.ClusterService/RevokeKey");
  EXPECT_EQ(first[boost::beast::http::field::host], server.address_text());
  EXPECT_EQ(first[boost::beast::http::field::content_type], "application/proto");
  // Each call uses its own connection and asks for it to be closed after the answer.
  EXPECT_EQ(first[boost::beast::http::field::connection], "close");
  EXPECT_EQ(first.body(), std::string("\x0a\x01k", 3));
  // The key goes only where the command has one.
  EXPECT_EQ(first.count(boost::beast::http::field::authorization), 0u);
  EXPECT_EQ(requests[1][boost::beast::http::field::authorization], "Bearer secret-key");
}

TEST(ControlApiClient, RefusesAnAnswerOverSixteenMebibytes) {
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  // One byte over the limit. The head gives no length, so the excess can be noticed only by
  // counting what arrives.
  CannedHttpServer server(head + std::string(kAnswerLimit + 1, 'a'));
  auto result = raw_call(address_of(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, server.address_text() + " answered more than 16777216 bytes");
  EXPECT_TRUE(result.error().is(ErrorKind::TooLarge));
}

TEST(ControlApiClient, UnaryCallDecodesTheAnswerMessage) {
  v1::CreateKeyResponse made;
  made.id = "k1";
  made.key = "tvk_secret";
  Bytes encoded = made.encode_to_bytes();
  CannedHttpServer good(
      http_answer(200, "application/proto", std::string(encoded.begin(), encoded.end())));
  v1::CreateKeyRequest request;
  request.name = "laptop";
  auto answer =
      run_to_value(call_control_api<v1::CreateKeyResponse>(address_of(good), "CreateKey", request));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, made);
  // The sent body is decoded again and compared as a message. The cast is needed because the body
  // is a string of char, while decode reads unsigned bytes.
  auto sent = v1::CreateKeyRequest::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(good.requests()[0].body().data()),
                good.requests()[0].body().size()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, request);

  // A field whose length runs past the message.
  CannedHttpServer bad(http_answer(200, "application/proto", "\x0a\x09k1"));
  auto broken =
      run_to_value(call_control_api<v1::CreateKeyResponse>(address_of(bad), "CreateKey", request));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().message.starts_with("a malformed answer: failed to decode Protobuf message: "))
      << broken.error().message;
}

// A message of the stream in its envelope: flag 0 marks a message, flag 2 the end of the stream,
// whose content is JSON.
std::string step(const v1::AskResponse& r) {
  Bytes b = r.encode_to_bytes();
  return encode_connect_envelope(0, std::string(b.begin(), b.end()));
}

std::string piece(std::string text) {
  v1::AskResponse r;
  r.set_piece(std::move(text));
  return step(r);
}

// The last message of an answer; the client reports the sum of both counts as its tokens.
std::string done(std::uint32_t prompt, std::uint32_t generated) {
  v1::AskResponse r;
  auto& d = r.set_done();
  d.prompt_tokens = prompt;
  d.generated_tokens = generated;
  return step(r);
}

TEST(ControlApiClient, AskEnvelopes) {
  v1::AskResponse queued;
  queued.set_queued().ahead = 2;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string text_or_error;
    std::uint64_t tokens = 0;
  } cases[] = {
      {"normal end",
       step(queued) + piece("Hel") + piece("lo") + done(7, 5) + encode_connect_envelope(2, "{}"),
       true, "Hello", 12},
      {"no end envelope, and a short tail", piece("Hi") + std::string("\x00\x00", 2), true, "Hi",
       0},
      {"nothing after the end is read", piece("a") + encode_connect_envelope(2, "{}") + piece("b"),
       true, "a", 0},
      {"end that is not JSON", piece("a") + encode_connect_envelope(2, "not json"), true, "a", 0},
      {"error at the end",
       piece("par") +
           encode_connect_envelope(
               2, R"({"error":{"code":"failed_precondition","message":"no model runs here"}})"),
       false, "no model runs here"},
      {"envelope past the body", piece("a") + encode_connect_envelope(0, "abcdef").substr(0, 8),
       false, "a malformed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = read_ask_envelopes(c.body);
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->text, c.text_or_error);
      EXPECT_EQ(answer->tokens, c.tokens);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.text_or_error);
    }
  }
  // The envelope is whole, but the message in it announces 9 bytes and has none.
  auto undecodable = read_ask_envelopes(encode_connect_envelope(0, "\x0a\x09"));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message.starts_with("a malformed answer: failed to decode"))
      << undecodable.error().message;
}

TEST(ControlApiClient, AskStreamSendsOneEnvelopeAndReadsTheStream) {
  CannedHttpServer server(
      "HTTP/1.1 200 OK\r\ncontent-type: application/connect+proto\r\ntransfer-encoding: "
      "chunked\r\n\r\n" +
      [] {
        // The three envelopes go out as one chunk, so the client has to undo the chunks first and
        // then split the envelopes. The chunk's size is written in hexadecimal, as HTTP asks.
        std::string body = piece("4") + done(3, 1) + encode_connect_envelope(2, "{}");
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
      }());
  v1::AskRequest request;
  request.prompt = "2+2?";
  request.max_tokens = 8;
  request.reserve = true;
  auto answer = run_to_value(ask_stream(address_of(server), request));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, "4");
  EXPECT_EQ(answer->tokens, 4u);
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target(), "/tavrin.v1.ClusterService/Ask");
  EXPECT_EQ(sent[boost::beast::http::field::content_type], "application/connect+proto");
  Bytes encoded = request.encode_to_bytes();
  // The request too is wrapped in an envelope, and there is exactly one, with no end envelope
  // after it.
  EXPECT_EQ(sent.body(), encode_connect_envelope(0, std::string(encoded.begin(), encoded.end())));
}

TEST(ControlApiClient, AgainstTheNodesOwnServer) {
  // Server and client run on one executor here, so neither may block the other. CO_ASSERT_TRUE
  // stands in for ASSERT_TRUE, whose plain return is not allowed in a coroutine.
  test_support::run_async([]() -> network::Task<void> {
    // Ask streams its envelopes chunk by chunk; a refusal comes as a Connect error.
    auto chunks = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
        piece("Hel"), piece("lo"), done(2, 3), encode_connect_envelope(2, "{}")});
    Router router;
    router
        .route(http::verb::post, "/tavrin.v1.ClusterService/Ask",
               [chunks](Request) -> boost::asio::awaitable<Response> {
                 Response r;
                 r.headers.emplace_back("content-type", "application/connect+proto");
                 // The stream is called after the handler has returned, so the position and the
                 // chunks are held by shared pointers and not in the handler's frame.
                 auto at = std::make_shared<std::size_t>(0);
                 r.stream = [chunks, at]() -> boost::asio::awaitable<std::optional<std::string>> {
                   // An empty optional ends the stream.
                   if (*at == chunks->size()) co_return std::nullopt;
                   co_return (*chunks)[(*at)++];
                 };
                 co_return r;
               })
        .route(Router::Route{.method = http::verb::post,
                             .path = "/tavrin.v1.ClusterService/SetPerson",
                             .handler = [](Request) -> boost::asio::awaitable<Response> {
                               co_return Response::text(200, "application/proto", "");
                             },
                             .body_limit = 1024,
                             .refusal_form = connect_refusal})
        .route(http::verb::post, "/tavrin.v1.ClusterService/RemoveMember",
               [](Request) -> boost::asio::awaitable<Response> {
                 co_return Response::text(
                     400, "application/json",
                     R"({"code":"failed_precondition","message":"a device cannot remove itself"})");
               });
    auto executor = co_await boost::asio::this_coro::executor;
    // With port 0 the system picks the port, which is then read from the server's local endpoint.
    auto server = HttpServer::start(executor, {boost::asio::ip::make_address_v4("127.0.0.1"), 0},
                                    std::move(router));
    CO_ASSERT_TRUE(server.has_value());
    const auto port = (*server)->local_endpoint().port();
    ServiceAddress address(*parse_socket_address("127.0.0.1:" + std::to_string(port)));

    v1::AskRequest question;
    question.prompt = "hi";
    auto answer = co_await ask_stream(address, question);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "Hello");
    // The tokens of the done message, 2 + 3.
    EXPECT_EQ(answer->tokens, 5u);

    std::string method = "RemoveMember";
    v1::RemoveMemberRequest remove;
    auto refused = co_await call_control_api<v1::RemoveMemberResponse>(address, method, remove);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message, "a device cannot remove itself");

    // Refused on its declared length, a request far larger than the sockets hold: the service's
    // answer is heard though the sending broke.
    auto oversized = co_await http_request_raw(address, "SetPerson", "application/proto",
                                               std::string(64u << 20, 'p'));
    CO_ASSERT_TRUE(!oversized.has_value());
    EXPECT_EQ(oversized.error().message, "the request's body is too large");
    (*server)->stop();
  });
}

}  // namespace
}  // namespace tavrin::api
