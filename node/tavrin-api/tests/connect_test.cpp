// The Connect layer: request checks, error answers and refusal ids, envelopes, and stream bodies.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "fake_ports.hpp"
#include "http_calls.hpp"
#include "tavrin/api/connect.hpp"

namespace tavrin::api {
namespace {

using testing::answer;
using testing::FakeAsk;
using testing::FakeCluster;
using testing::has_header;
using testing::header_of;
using testing::make_request;

// The encoded bytes are copied by iterator range, so a zero byte inside a message stays in the
// string instead of ending it. The results serve both as request bodies and as expected response
// chunks.
template <class M>
std::string encoded(const M& m) {
  auto bytes = m.encode_to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

// The result is the flags byte, four bytes of payload length, then the payload, so tests can forge
// flags such as 1 or 2 around an otherwise good message.
std::string envelope(std::uint8_t flags, std::string_view payload) {
  return encode_connect_envelope(flags, payload);
}

// A SetGroupRequest whose encoding is exactly `size` bytes (sizes of 16,388 to 2,097,155).
std::string set_group_of_size(std::size_t size) {
  v1::SetGroupRequest r;
  // The name costs four bytes beyond its text: one for the field's tag and three for its length. A
  // length takes three varint bytes from 16,384 to 2,097,151, which gives the range above. For a
  // size of 1,048,577 the name is 1,048,573 letters.
  r.name.assign(size - 4, 'a');
  auto out = encoded(r);
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST(ContentType, TypeIsComparedWithoutCaseAndParameters) {
  struct Case {
    std::optional<std::string> header;
    bool proto;
  };
  // The type itself may differ in case and have blanks around it, and ASCII parameters after the
  // semicolon are passed over. A longer type with the same beginning does not match. A control
  // byte after the type, or a non-ASCII byte even in a parameter, makes the whole header fail. The
  // explicit 18 is the 17 characters of the type plus the \x01.
  const std::vector<Case> cases{
      {"application/proto", true},
      {"Application/Proto; charset=utf-8", true},
      {" \tAPPLICATION/PROTO \t;x=1", true},
      {"application/proto+json", false},
      {"application/json", false},
      {"application/protobuf", false},
      {std::nullopt, false},
      {std::string("application/proto\x01", 18), false},
      {"application/proto;\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto r = make_request(http::verb::post, "/", {}, c.header);
    EXPECT_EQ(content_type_is(r, kUnaryContentType), c.proto) << c.header.value_or("(none)");
  }
  // The two types exclude each other: the stream's type must not pass as the unary one, or an
  // enveloped body would be decoded as a bare message.
  auto stream = make_request(http::verb::post, "/", {}, "Application/Connect+Proto; charset=utf-8");
  EXPECT_TRUE(content_type_is(stream, kStreamContentType));
  EXPECT_FALSE(content_type_is(stream, kUnaryContentType));
}

class UnaryCall : public ::testing::Test {
 protected:
  // Declared before the handler because members are initialized in this order and the handler's
  // initializer takes the backend. The test framework builds a new fixture for each test, so the
  // recorded calls start out empty.
  std::shared_ptr<FakeCluster> backend = std::make_shared<FakeCluster>();
  Handler set_group = connect_unary<v1::SetGroupRequest, v1::SetGroupResponse>(
      backend, &ClusterPort::set_group, BlockingRunner{});
};

TEST_F(UnaryCall, BadRequestsAreRefusedBeforeTheBackend) {
  struct Case {
    std::string what;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string code;
    std::string message;  // for "malformed", its beginning
  };
  const std::string unary_type(kUnaryWrongType);
  // The rows also fix the order of the checks: two million bytes of text/plain answer 415 for the
  // type, not 400 for the size. In the cut field, \x0a opens field 1 as length-delimited and \x05
  // promises five bytes where two follow. The literal is split there because "a" and "b" are hex
  // digits and would join the escape. The byte \x0f is field 1 with wire type 7, which protobuf
  // does not define.
  const std::vector<Case> cases{
      {"no content type", std::nullopt, "", 415, "unimplemented", unary_type},
      {"the stream's type", "application/connect+proto", "", 415, "unimplemented", unary_type},
      {"the stream's JSON type", "application/connect+json", "{}", 415, "unimplemented",
       unary_type},
      {"a wrong type before the size", "text/plain", std::string(2'000'000, 'x'), 415,
       "unimplemented", unary_type},
      {"one byte too many, though valid", "application/proto", set_group_of_size(1'048'577), 400,
       "invalid_argument", std::string(kRequestTooLarge)},
      {"a field cut short", "application/proto",
       std::string("\x0a\x05"
                   "ab",
                   4),
       400, "invalid_argument", std::string(kMalformedRequest)},
      {"a wire type that is no type", "application/proto", std::string("\x0f", 1), 400,
       "invalid_argument", std::string(kMalformedRequest)},
      {"JSON cut short", "application/json", "{\"name\":", 400, "invalid_argument",
       std::string(kMalformedRequest) + "not JSON"},
      {"an empty JSON body", "application/json", "", 400, "invalid_argument",
       std::string(kMalformedRequest) + "not JSON"},
      {"a JSON field of another type", "application/json", R"({"budget":{"cpuCores":-1}})", 400,
       "invalid_argument",
       std::string(kMalformedRequest) +
           "not the message's JSON form: at budget.cpuCores: out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response =
        testing::call(set_group, make_request(http::verb::post, "/x", c.body, c.content_type));
    EXPECT_EQ(response.status, c.status);
    // The error is JSON whatever the request's type was, so a protobuf caller must also be ready
    // to parse JSON when the status is not 200.
    EXPECT_EQ(header_of(response, "content-type"), "application/json");
    auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["code"], c.code);
    // A prefix is compared because a malformed protobuf body may be described further after the
    // fixed beginning.
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << body["message"];
    // For a wrong type the whole body is compared, byte for byte, and the answer must list the
    // types that a unary call takes.
    if (c.code == "unimplemented") {
      EXPECT_EQ(response.body, R"({"code":"unimplemented","message":")" + unary_type + R"("})");
      EXPECT_EQ(header_of(response, "accept-post"), "application/proto, application/json");
    }
    EXPECT_FALSE(has_header(response, "tavrin-refusal"));
  }
  // Checked once after the loop, since the fake keeps every recorded call: a single row that
  // slipped through would leave an entry here.
  EXPECT_TRUE(backend->set_groups.empty());
}

TEST_F(UnaryCall, AcceptedBodiesReachTheBackend) {
  // An empty body is the default message; exactly the limit passes.
  auto empty = testing::call(
      set_group, make_request(http::verb::post, "/x", "", "Application/Proto; charset=utf-8"));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(header_of(empty, "content-type"), "application/proto");
  // The default response has no fields set, so its protobuf form is zero bytes long. In JSON the
  // same response is "{}", as checked below.
  EXPECT_EQ(empty.body, "");
  // The limit is inclusive: 1,048,576 bytes pass here, while the refusal test sends one byte more
  // and gets 400.
  auto largest = testing::call(
      set_group,
      make_request(http::verb::post, "/x", set_group_of_size(1'048'576), "application/proto"));
  EXPECT_EQ(largest.status, 200u);
  // The JSON form, answered in it; a field this side does not know is passed over.
  auto json = testing::call(
      set_group, make_request(http::verb::post, "/x",
                              R"({"name":"sales","budget":{"memoryBytes":"5"},"later":1})",
                              "application/json; charset=utf-8"));
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(header_of(json, "content-type"), "application/json");
  EXPECT_EQ(json.body, "{}");
  // This assertion stops the test when a call is missing, because the lines below index the
  // recorded calls by position, in the order they were made.
  ASSERT_EQ(backend->set_groups.size(), 3u);
  EXPECT_EQ(backend->set_groups[0], v1::SetGroupRequest{});
  // The body of 1,048,576 bytes less the four bytes of tag and length leaves a name of 1,048,572.
  EXPECT_EQ(backend->set_groups[1].name.size(), 1'048'572u);
  EXPECT_EQ(backend->set_groups[2].name, "sales");
  // The number was sent as the JSON string "5", the form protobuf's JSON mapping uses for 64-bit
  // integers, and must arrive as a plain 5.
  EXPECT_EQ(backend->set_groups[2].budget.value_or_default().memory_bytes, 5u);
}

TEST_F(UnaryCall, ARefusalCarriesItsIdOnlyOnAnExactMatch) {
  struct Case {
    ApiError refusal;
    unsigned status;
    std::optional<std::string> id;
  };
  // The id follows from the message text and not from the error's kind: "no such group" gives
  // group.none with 404 and with 400 alike. A final period, a capital letter or an added name
  // breaks the match, so rewording a refusal in the backend silently drops its header unless the
  // table of ids is changed with it.
  const std::vector<Case> cases{
      {{"no such group", ApiErrorKind::not_found}, 404, "group.none"},
      {{"no such group", ApiErrorKind::failed_precondition}, 400, "group.none"},
      {{"only an admin changes the cluster", ApiErrorKind::permission_denied},
       403,
       "admin.cluster"},
      {{"confirm who is there first: Tavrin in the tray \u2192 Confirm it is me (the system's lock "
        "asks)",
        ApiErrorKind::failed_precondition},
       400,
       "presence.confirm"},
      {{"no such group.", ApiErrorKind::not_found}, 404, std::nullopt},
      {{"No such group", ApiErrorKind::not_found}, 404, std::nullopt},
      {{"no such group: sales", ApiErrorKind::not_found}, 404, std::nullopt},
      {{"the node is busy", ApiErrorKind::unavailable}, 503, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.message);
    // The fake keeps this refusal for both calls below, so the protobuf and the JSON request meet
    // the same error.
    backend->set_group_refusal = c.refusal;
    auto response =
        testing::call(set_group, make_request(http::verb::post, "/x", "", "application/proto"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, connect_error_body(c.refusal));
    // A call in JSON is refused alike.
    auto json =
        testing::call(set_group, make_request(http::verb::post, "/x", "{}", "application/json"));
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.body, connect_error_body(c.refusal));
    // An absent id means that no header is sent at all, rather than one with an empty value.
    EXPECT_EQ(has_header(response, "tavrin-refusal"), c.id.has_value());
    if (c.id) {
      EXPECT_EQ(header_of(response, "tavrin-refusal"), *c.id);
    }
  }
  // Quotes and line breaks in a message must be escaped, or the body would stop being valid JSON.
  EXPECT_EQ(connect_error_body({"a \"quoted\"\nline", ApiErrorKind::internal}),
            R"({"code":"internal","message":"a \"quoted\"\nline"})");
}

TEST(RefusalIds, EveryRowIsDistinct) {
  // Sets drop duplicates, so two rows that share an id or a message would leave a count below 48.
  // Both counts have to change whenever a row is added or removed.
  std::set<std::string_view> ids, messages;
  for (const auto& row : refusal_ids) {
    ids.insert(row.id);
    messages.insert(row.message);
    // Looking up each row's own message must lead back to its own id, which fails if an earlier
    // row with the same message is found first.
    EXPECT_EQ(refusal_id_of(row.message), row.id);
  }
  EXPECT_EQ(ids.size(), 48u);
  EXPECT_EQ(messages.size(), 48u);
}

TEST(Envelope, WrittenAndTakenBack) {
  // The length is big-endian: three payload bytes give 00 00 00 03 after the flags. The size of 8
  // is passed explicitly because the literal begins with a zero byte and would otherwise be read
  // as empty.
  EXPECT_EQ(envelope(0, "abc"), std::string("\x00\x00\x00\x00\x03"
                                            "abc",
                                            8));
  EXPECT_EQ(envelope(2, "{}"), kEndEnvelope);
  char header[5];
  // The length is 2 to the 32nd, one more than four bytes can hold. It must be clamped to ff ff ff
  // ff; wrapping around would write a length of 0 and present a huge payload as an empty one.
  put_envelope_header(header, 0, 0x1'0000'0000ull);
  EXPECT_EQ(std::string_view(header, 5), std::string_view("\x00\xff\xff\xff\xff", 5));

  // A body arriving in pieces: nothing until an envelope is whole, then each in order.
  const std::string both = envelope(0, "first") + envelope(2, "{}");
  std::string buffer;
  std::vector<ConnectEnvelope> taken;
  for (char c : both) {
    buffer.push_back(c);
    // The result has two layers: the outer one is empty on a refusal, the inner one while the
    // envelope is still incomplete. One take per byte is enough, since a byte can complete at most
    // one envelope. Here the 10th byte completes "first" (5 + 5) and the 17th completes the end (5
    // + 2).
    auto next = take_connect_envelope(buffer, 64);
    ASSERT_TRUE(next.has_value());
    if (*next) taken.push_back(std::move(**next));
  }
  EXPECT_EQ(taken, (std::vector<ConnectEnvelope>{{0, "first"}, {2, "{}"}}));
  // Taking an envelope must also remove its bytes, or the next take would start at the old header.
  EXPECT_TRUE(buffer.empty());

  // A length past the bound is refused from the header alone.
  std::string huge = envelope(0, "").substr(0, 1) + std::string("\x7f\xff\xff\xff", 4);
  EXPECT_FALSE(take_connect_envelope(huge, 1 << 20).has_value());
}

class StreamCall : public ::testing::Test {
 protected:
  // As in the unary fixture, the backend has to be declared before the handler that is built from
  // it.
  std::shared_ptr<FakeAsk> backend = std::make_shared<FakeAsk>();
  Handler ask = connect_stream<v1::AskRequest, v1::AskResponse>(backend, &AskPort::ask);

  // Makes a response whose step is the text piece, used both to feed the fake and to compute the
  // chunk expected for it.
  static v1::AskResponse piece(std::string text) {
    v1::AskResponse r;
    r.step.emplace<v1::AskResponse::kPiece>(std::move(text));
    return r;
  }
  testing::Answered ask_with(std::string body,
                             std::string content_type = "application/connect+proto") {
    return answer(ask,
                  make_request(http::verb::post, "/x", std::move(body), std::move(content_type)));
  }
};

// The message of a stream's end envelope that holds an error; empty for any other chunk.
std::string end_error_message(const std::string& chunk) {
  // Five bytes are the envelope's header, so a shorter chunk cannot hold a payload, and flag 2
  // marks the end of a stream.
  if (chunk.size() < 5 || chunk[0] != '\x02') return {};
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // next check returns an empty text instead of throwing.
  auto j = nlohmann::json::parse(chunk.substr(5), nullptr, false);
  if (!j.is_object() || !j.contains("error")) return {};
  // Every error read through this helper must carry this code, so a test expecting another code
  // needs its own comparison.
  EXPECT_EQ(j["error"]["code"], "invalid_argument");
  return j["error"]["message"].get<std::string>();
}

TEST_F(StreamCall, BadRequestsAreRefusedBeforeTheBackend) {
  v1::AskRequest question;
  question.prompt = "hi";
  // Four bytes: a tag, the length 2, then "h" and "i". The cut rows below count on that size.
  const std::string message = encoded(question);
  // A type that names no stream's codec is refused before the stream, as Connect refuses it.
  for (const char* type : {"application/proto", "application/json", "text/plain"}) {
    SCOPED_TRACE(type);
    auto got = ask_with(envelope(0, message), type);
    EXPECT_EQ(got.response.status, 415u);
    // The refusal is an ordinary response with its own status and a complete body. Once a stream
    // has begun, the status is 200 and an error can be told only in the end message.
    EXPECT_FALSE(got.response.stream);
    EXPECT_EQ(header_of(got.response, "accept-post"),
              "application/connect+proto, application/connect+json");
    EXPECT_EQ(got.body(),
              R"({"code":"unimplemented","message":")" + std::string(kStreamWrongType) + R"("})");
  }
  // The others are answered in the stream's own end message, where a Connect client reads a
  // stream's error.
  struct Case {
    std::string what;
    std::string content_type;
    std::string body;
    std::string message;
  };
  const std::string one(kNotOneEnvelope), uncompressed(kNotOneUncompressedEnvelope);
  // The limit counts the envelope's header: 1,048,572 bytes of payload plus 5 make 1,048,577, one
  // too many. The header's length must equal what follows exactly: with a message of 4 bytes, the
  // added "x" leaves 5 and the shortened body leaves 3, and both are refused. A second envelope
  // counts as surplus bytes in the same way. Cutting the message to 3 bytes keeps the envelope
  // correct but breaks the field inside it, so that error comes from the decoder.
  const std::vector<Case> cases{
      {"empty", "application/connect+proto", "", one},
      {"four bytes", "application/connect+proto", std::string(4, '\0'), one},
      {"over the limit", "application/connect+proto", envelope(0, std::string(1'048'572, 'a')),
       one},
      {"compressed", "application/connect+proto", envelope(1, message), uncompressed},
      {"an end of stream", "application/connect+proto", envelope(2, message), uncompressed},
      {"a length one short", "application/connect+proto", envelope(0, message) + "x", uncompressed},
      {"a length one over", "application/connect+proto",
       envelope(0, message).substr(0, 5 + message.size() - 1), uncompressed},
      {"two envelopes", "application/connect+proto", envelope(0, message) + envelope(0, message),
       uncompressed},
      {"a message cut short", "application/connect+proto", envelope(0, message.substr(0, 3)),
       std::string(kMalformedRequest)},
      {"JSON that is not the message's", "application/connect+json", envelope(0, R"({"prompt":1})"),
       std::string(kMalformedRequest) + "not the message's JSON form: at prompt: not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ask_with(c.body, c.content_type);
    EXPECT_EQ(got.response.status, 200u);
    EXPECT_EQ(header_of(got.response, "content-type"), c.content_type);
    // The end message is the only chunk, with no step before it.
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_TRUE(end_error_message(got.chunks[0]).starts_with(c.message)) << got.body();
  }
  EXPECT_TRUE(backend->asks.empty());

  // The largest envelope passes the checks.
  v1::AskRequest big;
  // The count works back from the limit: 1,048,567 letters, 4 bytes of tag and length, and 5 of
  // header make 1,048,576. The assertion below guards this sum should the message's encoding
  // change.
  big.prompt.assign(1'048'567, 'a');
  ASSERT_EQ(encoded(big).size() + 5, 1'048'576u);
  auto largest = ask_with(envelope(0, encoded(big)));
  EXPECT_EQ(largest.response.status, 200u);
}

TEST_F(StreamCall, StepsThenTheEnd) {
  backend->ask_steps = {piece("one"), piece("two")};
  // Five zero bytes are a whole envelope: flags 0 and length 0, whose empty payload decodes to a
  // message with every field at its default.
  auto got = ask_with(std::string(5, '\0'));  // the default question
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(header_of(got.response, "content-type"), "application/connect+proto");
  // Each step travels in a chunk of its own, and the end envelope follows as the third.
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.chunks[0], envelope(0, encoded(piece("one"))));
  EXPECT_EQ(got.chunks[1], envelope(0, encoded(piece("two"))));
  EXPECT_EQ(got.chunks[2], kEndEnvelope);
  ASSERT_EQ(backend->asks.size(), 1u);
  EXPECT_EQ(backend->asks[0], v1::AskRequest{});

  backend->ask_steps = {};
  // A stream without steps still has to send its end, so a client can tell an empty answer from a
  // broken connection.
  EXPECT_EQ(ask_with(std::string(5, '\0')).body(), kEndEnvelope);
  // A step at its defaults encodes to nothing: five zero bytes.
  backend->ask_steps = {v1::AskResponse{}};
  EXPECT_EQ(ask_with(std::string(5, '\0')).chunks.front(), std::string(5, '\0'));
}

TEST_F(StreamCall, InJsonTheStepsAndTheEndAreJsonEnvelopes) {
  backend->ask_steps = {piece("one")};
  backend->ask_error = ApiError{"no such member", ApiErrorKind::not_found};
  auto got = ask_with(envelope(0, R"({"prompt":"hi","maxTokens":4})"), "application/connect+json");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(header_of(got.response, "content-type"), "application/connect+json");
  // The error takes the place of the plain end: one step and one end envelope, with no "{}"
  // envelope after them.
  ASSERT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(got.chunks[0], envelope(0, R"({"piece":"one"})"));
  EXPECT_EQ(got.chunks[1],
            envelope(2, R"({"error":{"code":"not_found","message":"no such member"}})"));
  ASSERT_EQ(backend->asks.size(), 1u);
  EXPECT_EQ(backend->asks[0].prompt, "hi");
  EXPECT_EQ(backend->asks[0].max_tokens, 4u);
}

TEST_F(StreamCall, AnErrorEndsTheBodyInsideTheStream) {
  backend->ask_steps = {piece("one")};
  backend->ask_error = ApiError{"no such member", ApiErrorKind::not_found};
  auto got = ask_with(std::string(5, '\0'));
  EXPECT_EQ(got.response.status, 200u);
  // The headers go out before the stream can fail, so an error met midway has no place for a
  // refusal id there.
  EXPECT_FALSE(has_header(got.response, "tavrin-refusal"));
  ASSERT_EQ(got.chunks.size(), 2u);
  // The end payload is JSON even though the steps of this stream are protobuf, as the Connect
  // protocol has it.
  EXPECT_EQ(got.chunks[1],
            envelope(2, R"({"error":{"code":"not_found","message":"no such member"}})"));

  // Failing before the first step changes nothing in the form: the error envelope is then the
  // whole body, with quotes and the line break escaped.
  backend->ask_steps = {};
  backend->ask_error = ApiError{"say \"no\"\nnow", ApiErrorKind::internal};
  EXPECT_EQ(ask_with(std::string(5, '\0')).body(),
            envelope(2, R"({"error":{"code":"internal","message":"say \"no\"\nnow"}})"));
}

// A request that names a coding other than "identity" is refused before it is read, in each
// kind of call, with the one coding taken; one that names none, or "identity", is read as ever,
// and so is a stream's envelope that is not compressed, whatever coding the stream names.
TEST(Compression, ACompressedRequestIsRefusedWithTheCodingTaken) {
  auto cluster = std::make_shared<FakeCluster>();
  auto asks = std::make_shared<FakeAsk>();
  const Handler set_group = connect_unary<v1::SetGroupRequest, v1::SetGroupResponse>(
      cluster, &ClusterPort::set_group, BlockingRunner{});
  const Handler ask = connect_stream<v1::AskRequest, v1::AskResponse>(asks, &AskPort::ask);
  const Handler watch = watch_cluster_handler(cluster);
  v1::SetGroupRequest group;
  group.name = "sales";
  v1::AskRequest question;
  question.prompt = "hi";

  auto refusal = [](std::string_view coding) {
    return "compressed requests are not taken (" + std::string(coding) +
           "): send them uncompressed";
  };
  struct Case {
    std::vector<std::string> codings;  // one header field each
    std::optional<std::string> refused;
  };
  // Blanks and case do not matter, and an empty value names no coding. A single field is quoted
  // whole, so "identity, gzip" appears in full, while of two separate fields the message quotes
  // just "zstd". A value with bytes outside ASCII is refused without being quoted.
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{"identity"}, std::nullopt},
      {{" Identity\t"}, std::nullopt},
      {{""}, std::nullopt},
      {{"gzip"}, refusal("gzip")},
      {{"br"}, refusal("br")},
      {{"identity, gzip"}, refusal("identity, gzip")},
      {{"identity", "zstd"}, refusal("zstd")},
      {{"gzip\xC3\xA9"}, "compressed requests are not taken: send them uncompressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings.empty() ? "(none)" : c.codings.back());
    auto request = [&](std::string_view coding_header, std::string body, std::string type) {
      auto r = make_request(http::verb::post, "/x", std::move(body), std::move(type));
      // Here insert adds another field of the same name, where set would replace the earlier one
      // and lose the case with two fields.
      for (const auto& coding : c.codings) r.message.insert(coding_header, coding);
      return r;
    };
    // The fakes are shared by all the rows, so each row compares against the counts at its own
    // start.
    const std::size_t groups = cluster->set_groups.size(), questions = asks->asks.size();

    auto unary =
        answer(set_group, request("content-encoding", encoded(group), "application/proto"));
    // The stream's header on a unary call names nothing.
    auto unary_other =
        answer(set_group, request("connect-content-encoding", encoded(group), "application/proto"));
    EXPECT_EQ(unary_other.response.status, 200u);
    auto plain = answer(ask, request("connect-content-encoding", envelope(0, encoded(question)),
                                     "application/connect+proto"));
    auto plain_watch = answer(watch, request("connect-content-encoding", std::string(5, '\0'),
                                             "application/connect+proto"));
    // Flag 0 says that this envelope is not compressed, so it is read even when the stream's
    // header names gzip.
    EXPECT_EQ(plain.body(), kEndEnvelope);
    EXPECT_EQ(asks->asks.size(), questions + 1);
    ASSERT_FALSE(plain_watch.chunks.empty());
    EXPECT_EQ(plain_watch.chunks[0][0], '\0') << "the snapshot";
    if (!c.refused) {
      EXPECT_EQ(unary.response.status, 200u);
      // Both unary calls arrived. In a refused row the count rises by one, from the call that
      // carried the stream's header.
      EXPECT_EQ(cluster->set_groups.size(), groups + 2);
      continue;
    }
    // The payload is not really compressed; flag 1 alone brings the refusal, since nothing tries
    // to unpack it. The same flag without a named coding is answered as invalid_argument in the
    // stream's tests above.
    auto streamed = answer(ask, request("connect-content-encoding", envelope(1, encoded(question)),
                                        "application/connect+proto"));
    auto watched = answer(watch, request("connect-content-encoding", std::string("\1\0\0\0\0", 5),
                                         "application/connect+proto"));
    const ApiError error{*c.refused, ApiErrorKind::unimplemented};
    // The same code, unimplemented, has two statuses: 501 for a coding that is not taken, and 415
    // for a wrong content type.
    EXPECT_EQ(unary.response.status, 501u);
    EXPECT_EQ(header_of(unary.response, "content-type"), "application/json");
    EXPECT_EQ(unary.body(), connect_error_body(error));
    EXPECT_EQ(header_of(unary.response, "accept-encoding"), "identity");
    EXPECT_FALSE(has_header(unary.response, "tavrin-refusal"));
    // A stream's refusal is in its end message, where a Connect client reads a stream's error.
    for (const auto* got : {&streamed, &watched}) {
      EXPECT_EQ(got->response.status, 200u);
      EXPECT_EQ(header_of(got->response, "content-type"), "application/connect+proto");
      EXPECT_EQ(header_of(got->response, "connect-accept-encoding"), "identity");
      EXPECT_EQ(got->body(), error_envelope(error));
    }
    EXPECT_EQ(cluster->set_groups.size(), groups + 1) << "only the call that named no coding";
    EXPECT_EQ(asks->asks.size(), questions + 1) << "only the envelope that was not compressed";
  }
}

TEST(StreamBody, NothingIsReadAfterTheEnd) {
  test_support::run_async([]() -> boost::asio::awaitable<void> {
    auto [sender, stream] =
        StepChannel<v1::PullModelResponse>::make(co_await boost::asio::this_coro::executor);
    // The failure is reported before the body exists, so the first read must find it waiting in
    // the channel.
    sender.fail(ApiError{"gone", ApiErrorKind::unavailable});
    auto body = connect_stream_body<v1::PullModelResponse>(std::move(stream));
    auto first = body();
    auto error = co_await std::move(first);
    // The plain ASSERT macros leave by a bare return, which a coroutine does not allow; this
    // variant is made for coroutines.
    CO_ASSERT_TRUE(error.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>((*error)[0]), 2);
    // The stream is dropped at the end: later steps are refused at the sender.
    EXPECT_FALSE(sender.send(v1::PullModelResponse{}));
    auto second = body();
    // An empty optional means that the body is over. Reading again after the end must give that
    // answer and not a second end envelope.
    EXPECT_FALSE((co_await std::move(second)).has_value());
  });
}

// A watch with no events yet.
class SilentWatch final : public WatchStream {
 public:
  boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() override {
    // An hour is far longer than the test should run: a body that waited for an event before
    // giving its first chunk would hang here instead of passing.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }
};

TEST(WatchCall, TheSnapshotFirstThenTheEventsAndNoEnd) {
  auto backend = std::make_shared<FakeCluster>();
  v1::WatchClusterResponse left;
  left.set_device_left().ed25519_public_key = {1, 2};
  backend->watch_events = {left, left};
  auto got = answer(
      watch_cluster_handler(backend),
      make_request(http::verb::post, "/x", std::string(5, '\0'), "application/connect+proto"));
  EXPECT_EQ(got.response.status, 200u);
  // One snapshot and two events make three chunks. A watch has no natural end, so no end envelope
  // follows even when the fake runs out of events.
  ASSERT_EQ(got.chunks.size(), 3u);
  // The first five bytes are the envelope's header and are skipped, because the decoder takes the
  // bare message.
  auto first = v1::WatchClusterResponse::decode(std::span(
      reinterpret_cast<const std::uint8_t*>(got.chunks[0].data()) + 5, got.chunks[0].size() - 5));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_snapshot());
  EXPECT_EQ(first->snapshot()->name, "home");
  for (const auto& chunk : got.chunks) EXPECT_EQ(chunk[0], '\0');
  EXPECT_EQ(got.chunks[2], envelope(0, encoded(left)));

  // The snapshot does not wait for the watch's first event.
  test_support::run_async([]() -> boost::asio::awaitable<void> {
    v1::WatchClusterResponse snapshot;
    snapshot.set_snapshot().name = "home";
    // The snapshot is handed over ready-made, so the first read can be answered without asking the
    // watch.
    auto body = watch_stream_body(snapshot, std::make_unique<SilentWatch>());
    auto first_chunk = body();
    auto chunk = co_await std::move(first_chunk);
    EXPECT_EQ(chunk, envelope(0, encoded(snapshot)));
  });

  // A refused request opens no watch.
  auto refused = answer(watch_cluster_handler(backend),
                        make_request(http::verb::post, "/x", "", "application/connect+proto"));
  EXPECT_EQ(refused.response.status, 200u);
  // The refusal is the only chunk: neither the snapshot nor the two events still set in the fake
  // may come with it.
  ASSERT_EQ(refused.chunks.size(), 1u);
  EXPECT_EQ(end_error_message(refused.chunks[0]), kNotOneEnvelope);

  // In JSON: the snapshot and the events as JSON envelopes.
  auto json =
      answer(watch_cluster_handler(backend),
             make_request(http::verb::post, "/x", envelope(0, "{}"), "application/connect+json"));
  EXPECT_EQ(header_of(json.response, "content-type"), "application/connect+json");
  ASSERT_EQ(json.chunks.size(), 3u);
  // Bytes fields are base64 in protobuf's JSON form, so the key bytes 1 and 2 become "AQI=".
  EXPECT_EQ(json.chunks[2], envelope(0, R"({"deviceLeft":{"ed25519PublicKey":"AQI="}})"));
}

}  // namespace
}  // namespace tavrin::api
