// OpenAI-style answers of the plain ask, whole and streamed, byte for byte; finish reasons, the
// events of each answer step, errors before and after the stream began, and answer ids.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "openai_test_backend.hpp"

namespace tavrin::api::testing {
namespace {

using namespace tavrin::api::openai;

// How each chat chunk's JSON ends. It opens with a comma because "choices" sorts before these
// keys, and it leaves the closing brace to the caller, so that the usage chunk can put `kUsage` in
// before it. "ID" and 0 are what an answer holds once it has gone through `fixed`, since the real
// id and time differ on each run.
const std::string kChunkTail =
    R"(,"created":0,"id":"ID","model":"Model-A","object":"chat.completion.chunk")";
// A member without braces or commas, to be set into a larger object. The total is the sum of the
// other two: 5 + 3 = 8.
const std::string kUsage = R"("usage":{"completion_tokens":3,"prompt_tokens":5,"total_tokens":8})";

// Two pieces, so that a whole answer shows them joined as "Hello" while a stream shows an event
// for each. Its 3 generated tokens stay under the default limit, hence the finish reason "stop".
ScriptedAnswer hello() {
  ScriptedAnswer a;
  a.pieces = {"Hel", "lo"};
  return a;
}

TEST(OpenaiAnswers, WholeChatAnswer) {
  auto backend = openai_backend();
  ScriptedAnswer a = hello();
  a.queued = {1};  // a whole answer does not tell the wait
  backend->answers.push_back(a);
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(header_of(got.response, "content-type"), "application/json");
  EXPECT_EQ(
      fixed(got.body()),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
      R"("created":0,"id":"ID","model":"Model-A","object":"chat.completion",)" +
          kUsage + "}");
}

TEST(OpenaiAnswers, WholeTextCompletion) {
  auto backend = openai_backend();
  backend->answers.push_back(hello());
  auto got = openai_post(backend, "/v1/completions", R"({"prompt":"say"})");
  EXPECT_EQ(fixed(got.body()),
            R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"text":"Hello"}],)"
            R"("created":0,"id":"ID","model":"Model-A","object":"text_completion",)" +
                kUsage + "}");
  // The prompt of a text completion reaches the backend just as the client wrote it.
  EXPECT_EQ(backend->asks.at(0).prompt, "say");
}

// Pins the order of a full stream: role, queue place, one event for each piece, finish reason,
// usage, end line. The role event goes out before the queue place although the place is the first
// step of the answer. The place is an SSE comment line (it starts with a colon), which SSE clients
// skip, so it needs no JSON.
TEST(OpenaiAnswers, StreamedChatAnswer) {
  auto backend = openai_backend();
  ScriptedAnswer a = hello();
  a.queued = {2};
  backend->answers.push_back(a);
  auto got = openai_post(
      backend, "/v1/chat/completions",
      R"({"stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(header_of(got.response, "content-type"), "text/event-stream");
  EXPECT_EQ(header_of(got.response, "cache-control"), "no-cache");
  const std::vector<std::string> expected{
      R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])" +
          kChunkTail + "}\n\n",
      ": queued, 2 ahead\n\n",
      R"(data: {"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}])" +
          kChunkTail + "}\n\n",
      R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":null,"index":0}])" +
          kChunkTail + "}\n\n",
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}])" + kChunkTail + "}\n\n",
      R"(data: {"choices":[])" + kChunkTail + "," + kUsage + "}\n\n",
      "data: [DONE]\n\n",
  };
  // Must stop the test on a mismatch: the loop below indexes `got.chunks` by the size of
  // `expected` and would read past the end of a shorter stream.
  ASSERT_EQ(got.chunks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(fixed(got.chunks[i]), expected[i]) << i;
}

TEST(OpenaiAnswers, StreamedTextCompletionHasNoRoleEvent) {
  auto backend = openai_backend();
  // Ten tokens against "max_tokens" 10 reach the limit, so the last event says "length" and not
  // "stop".
  backend->answers.push_back(text_answer("Hi", 10));
  auto got =
      openai_post(backend, "/v1/completions", R"({"stream":true,"prompt":"say","max_tokens":10})");
  // Unlike `kChunkTail` this one closes the object, as no usage is asked for here and nothing has
  // to follow "object".
  const std::string tail =
      R"(,"created":0,"id":"ID","model":"Model-A","object":"text_completion"})";
  EXPECT_EQ(
      fixed(got.body()),
      R"(data: {"choices":[{"finish_reason":null,"index":0,"logprobs":null,"text":"Hi"}])" + tail +
          "\n\n" +
          R"(data: {"choices":[{"finish_reason":"length","index":0,"logprobs":null,"text":""}])" +
          tail + "\n\ndata: [DONE]\n\n");
}

TEST(OpenaiAnswers, FinishReasonComparesWithTheLimit) {
  // The first argument is the count of generated tokens, the second the limit, where zero stands
  // for 256. Reaching the limit is enough for "length": 256 of 256 and 10 of 10 are cut, 255 and 9
  // ended by themselves.
  EXPECT_EQ(finish_reason(256, 0), "length");
  EXPECT_EQ(finish_reason(255, 0), "stop");
  EXPECT_EQ(finish_reason(10, 10), "length");
  EXPECT_EQ(finish_reason(9, 10), "stop");
}

TEST(OpenaiAnswers, StepEvents) {
  StreamSettings chat{{"chatcmpl-1", "M", 9}, false, 0, false};
  v1::AskResponse empty_piece;
  // An empty piece still makes an event, but its delta has no "content" key at all, unlike the
  // role event, whose content is an empty string.
  empty_piece.set_piece("");
  EXPECT_EQ(
      step_events(empty_piece, chat),
      std::vector<std::string>{
          R"(data: {"choices":[{"delta":{},"finish_reason":null,"index":0}],"created":9,"id":"chatcmpl-1","model":"M","object":"chat.completion.chunk"})"
          "\n\n"});
  // A proof, and a response with no step set, give the client nothing: no event and no empty line.
  v1::AskResponse proof;
  proof.set_proof();
  EXPECT_TRUE(step_events(proof, chat).empty());
  EXPECT_TRUE(step_events(v1::AskResponse{}, chat).empty());
  // Without include_usage the finish chunk is followed by the end line alone.
  v1::AskResponse done;
  // 300 is past the 256 that an unset limit stands for, so the finish event must say "length".
  done.set_done().generated_tokens = 300;
  auto events = step_events(done, chat);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("finish_reason":"length")"), std::string::npos);
  EXPECT_EQ(events[1], "data: [DONE]\n\n");
  // An error is told in the body whatever its kind, and the stream ends as a finished one does.
  Answer<v1::AskResponse> error =
      std::unexpected(ApiError{"the ring broke", ApiErrorKind::unavailable});
  // The kind that gives status 503 and "service_unavailable" before a stream begins is a plain
  // "server_error" here, without the "code" and "param" keys.
  EXPECT_EQ(step_events(error, chat),
            (std::vector<std::string>{
                R"(data: {"error":{"message":"the ring broke","type":"server_error"}})"
                "\n\n",
                "data: [DONE]\n\n"}));
}

TEST(OpenaiAnswers, StreamErrorEndsWithTheEndLine) {
  auto backend = openai_backend();
  ScriptedAnswer a = hello();
  // The error comes after both pieces, when the head with status 200 has already gone out. The
  // chunks are role, "Hel", "lo", error, end line, which puts the error at index 3.
  a.error = ApiError{"the ring broke", ApiErrorKind::internal};
  backend->answers.push_back(a);
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 200u);
  ASSERT_EQ(got.chunks.size(), 5u);
  EXPECT_EQ(got.chunks[3],
            "data: {\"error\":{\"message\":\"the ring broke\",\"type\":\"server_error\"}}\n\n");
  EXPECT_EQ(got.chunks[4], "data: [DONE]\n\n");
  // A stream that ends without its final step just ends.
  ScriptedAnswer unfinished = hello();
  // Only the role event and the two pieces arrive. With neither a finish reason nor an end line, a
  // client can tell a cut answer from a finished one.
  unfinished.unfinished = true;
  backend->answers.push_back(unfinished);
  got = openai_post(backend, "/v1/chat/completions",
                    R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.body().find("[DONE]"), std::string::npos);
}

// A question refused before its first step is answered with the refusal's status, streamed or
// not: clients read a prompt too long for the context, or a head with no room, by the status.
TEST(OpenaiAnswers, ARefusalBeforeTheFirstStepHasItsStatus) {
  // `error` is what the backend fails with; `status` and `body` are what the client must get. The
  // third value of an `ApiError`, where given, comes out as "code", which is null otherwise.
  struct Case {
    ApiError error;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {ApiError{"the question needs 900 tokens of context and the model holds 512",
                ApiErrorKind::invalid_argument, std::string(kContextLengthExceeded)},
       400,
       R"({"error":{"code":"context_length_exceeded","message":"the question needs 900 tokens of context and the model holds 512","param":null,"type":"invalid_request_error"}})"},
      {ApiError{"no room", ApiErrorKind::unavailable}, 503,
       R"({"error":{"code":null,"message":"no room","param":null,"type":"service_unavailable"}})"},
  };
  for (const auto& c : cases) {
    // Both forms of the request must get the same plain JSON body, even the one that asked for a
    // stream.
    for (const char* body : {R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
                             R"({"messages":[{"role":"user","content":"hi"}]})"}) {
      SCOPED_TRACE(body);
      auto backend = openai_backend();
      ScriptedAnswer a;
      // No pieces are scripted, so the error is the first step and the status is still open.
      a.error = c.error;
      backend->answers.push_back(a);
      auto got = openai_post(backend, "/v1/chat/completions", body);
      EXPECT_EQ(got.response.status, c.status);
      EXPECT_EQ(header_of(got.response, "content-type"), "application/json");
      EXPECT_EQ(got.body(), c.body);
      // Only the 503 tells the client to come back later; a prompt that is too long would fail
      // again.
      EXPECT_EQ(has_header(got.response, "retry-after"), c.status == 503);
    }
  }
  // A first step that is a queue place opens the stream; the place follows the role event.
  auto backend = openai_backend();
  ScriptedAnswer queued = hello();
  queued.queued = {3};
  backend->answers.push_back(queued);
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 200u);
  ASSERT_GE(got.chunks.size(), 2u);
  EXPECT_NE(got.chunks[0].find(R"("role":"assistant")"), std::string::npos);
  EXPECT_EQ(got.chunks[1], ": queued, 3 ahead\n\n");
}

TEST(OpenaiAnswers, WholeAnswerErrors) {
  // A whole answer is sent only once it is complete, so an error after some pieces can still set
  // the status, and the text gathered so far is not sent. The first two cases fail after "Hel" and
  // "lo", the third before any piece.
  struct Case {
    ScriptedAnswer answer;
    unsigned status;
    std::string body;
  };
  ScriptedAnswer unfinished = hello();
  unfinished.unfinished = true;
  ScriptedAnswer unavailable = hello();
  unavailable.error = ApiError{"no model runs in the cluster", ApiErrorKind::unavailable};
  ScriptedAnswer denied;
  denied.error = ApiError{"no tokens left", ApiErrorKind::permission_denied};
  const std::vector<Case> cases{
      {unfinished, 500,
       R"({"error":{"code":null,"message":"the answer ended before it was done","param":null,"type":"server_error"}})"},
      {unavailable, 503,
       R"({"error":{"code":null,"message":"no model runs in the cluster","param":null,"type":"service_unavailable"}})"},
      {denied, 403,
       R"({"error":{"code":null,"message":"no tokens left","param":null,"type":"permission_error"}})"},
  };
  for (const auto& c : cases) {
    auto backend = openai_backend();
    backend->answers.push_back(c.answer);
    auto got = openai_post(backend, "/v1/chat/completions",
                           R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.body(), c.body);
  }
}

TEST(OpenaiAnswers, ClientLeavingDropsTheAsk) {
  auto backend = std::make_shared<OpenaiBackend>();
  backend->hold_answer = true;
  // The closure is a temporary that lives until the end of this full expression, so the coroutine
  // can use its captures for as long as `run_to_value` drives it.
  const bool dropped = test_support::run_to_value([&]() -> boost::asio::awaitable<bool> {
    Router router = openai_router(ApiState{backend, backend, BlockingRunner{}});
    Request request =
        model_request(http::verb::post, "/v1/chat/completions",
                      R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    auto pending =
        router.match(http::verb::post, "/v1/chat/completions").handler(std::move(request));
    Response response = co_await std::move(pending);
    auto first = response.stream();
    // Takes the first event so that the stream is running before the client leaves. Below, only
    // its presence is checked, not its text.
    const std::optional<std::string> role = co_await std::move(first);
    v1::AskResponse piece;
    piece.set_piece("a");
    // Shows that the ask is still listening while the response lives. Without this, the failed
    // send further down would prove nothing.
    const bool taken = backend->held->send(piece);
    response = Response{};  // the client went away
    // Dropping the response destroyed its stream and with it the receiving end of the ask, so this
    // send must fail. It has to come before `held` is reset.
    const bool after = backend->held->send(piece);
    backend->held.reset();
    co_return role&& taken && !after;
  }());
  EXPECT_TRUE(dropped);
}

TEST(OpenaiAnswers, IdsCountAndWrapTheirSuffix) {
  // The time in hex is followed by a counter of exactly four hex digits: 0x6580 and 0 give "6580"
  // and "0000". The counter wraps at 65536, so that value gives the same id as 0. The time is not
  // padded, as 1 with 0xabcd shows.
  EXPECT_EQ(answer_id_text("chatcmpl", 0x6580, 0), "chatcmpl-65800000");
  EXPECT_EQ(answer_id_text("cmpl", 0x6580, 65536), answer_id_text("cmpl", 0x6580, 0));
  EXPECT_EQ(answer_id_text("cmpl", 1, 0xabcd), "cmpl-1abcd");
  const std::string a = answer_id("chatcmpl");
  const std::string b = answer_id("chatcmpl");
  EXPECT_TRUE(std::regex_match(a, std::regex("chatcmpl-[0-9a-f]+[0-9a-f]{4}")));
  // Two ids made one after the other, most likely within the same second, differ by their suffix.
  EXPECT_NE(a, b);
}

TEST(OpenaiAnswers, JsonAnswerWholeAndStreamed) {
  // Id, model and time are fixed here, so the bodies are compared without `fixed`.
  const AnswerContext context{"chatcmpl-1", "M", 9};
  const Json sources = Json::array({Json{{"file", "a"}, {"page", 1}, {"text", "t"}}});
  // The counts are prompt first, then completion. The JSON text goes out as a string, with its
  // quotes escaped, and the sources get a key of their own beside "choices".
  Response whole = json_answer(context, R"({"a":1})", 5, 3, false, false, sources);
  EXPECT_EQ(
      whole.body,
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"{\"a\":1}","role":"assistant"}}],)"
      R"("created":9,"id":"chatcmpl-1","model":"M","object":"chat.completion",)"
      R"("tavrin_sources":[{"file":"a","page":1,"text":"t"}],)" +
          kUsage + "}");
  Answered streamed = answer(
      [&](Request) -> boost::asio::awaitable<Response> {
        // The text is ready as a whole, so it goes out in a single content event between the role
        // and the finish event. An empty list of sources leaves "tavrin_sources" out of the
        // events.
        co_return json_answer(context, "[]", 5, 3, true, true, Json::array());
      },
      Request{});
  const std::string tail =
      R"(,"created":9,"id":"chatcmpl-1","model":"M","object":"chat.completion.chunk")";
  EXPECT_EQ(
      streamed.body(),
      R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])" +
          tail + "}\n\n" +
          R"(data: {"choices":[{"delta":{"content":"[]"},"finish_reason":null,"index":0}])" + tail +
          "}\n\n" + R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}])" + tail +
          "}\n\n" + R"(data: {"choices":[])" + tail + "," + kUsage + "}\n\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace tavrin::api::testing
