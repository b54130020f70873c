// The end of an answer in every dialect: after the final step or an error, a stream gives that
// dialect's last events and ends, and lets go of the answer, even while the source of the answer
// stays open (a service whose ask still has work to undo); a whole answer refused for now says
// when to try again.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "dialect_backend.hpp"

namespace tavrin::api::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Streamed {
  std::vector<std::string> chunks;
  // The source could still send when the stream had ended: the answer was not let go.
  bool answer_kept = false;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// Streams one answer whose steps are a piece and then `last`, with the source kept open until the
// stream has ended (or has had many turns of the loop to end), then tries one more piece.
Streamed stream_to_end(std::string path, std::string body, Answer<v1::AskResponse> last) {
  auto backend = std::make_shared<DialectBackend>();
  backend->hold_answer = true;
  return test_support::run_to_value([&]() -> asio::awaitable<Streamed> {
    Request request = model_request(http::verb::post, path, body);
    Router router = model_api_router(testing::ports_of(backend));
    auto match = router.match(request.message.method(), request.message.target());
    request.params = match.params;
    auto pending = match.handler(std::move(request));
    Response response = co_await std::move(pending);
    Streamed out;
    if (!response.stream || !backend->held) co_return out;
    v1::AskResponse piece;
    piece.set_piece("Hi");
    backend->held->send(piece);
    if (last)
      backend->held->send(*last);
    else
      backend->held->fail(last.error());

    bool ended = false;
    auto read = [&]() -> asio::awaitable<void> {
      while (auto chunk = co_await response.stream()) out.chunks.push_back(std::move(*chunk));
      ended = true;
    };
    auto release = [&]() -> asio::awaitable<void> {
      for (int turn = 0; turn < 1000 && !ended; ++turn)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      v1::AskResponse more;
      more.set_piece(" more");
      out.answer_kept = backend->held->send(more);
      backend->held.reset();
    };
    co_await (read() && release());
    co_return out;
  }());
}

Answer<v1::AskResponse> done_step() {
  v1::AskResponse step;
  auto& done = step.set_done();
  done.prompt_tokens = 5;
  done.generated_tokens = 1;
  return step;
}

TEST(StreamEnd, EveryDialectEndsAtTheFinalStepOrAnErrorAndLetsTheAnswerGo) {
  const Answer<v1::AskResponse> broke =
      std::unexpected(ApiError{"the ring broke", ApiErrorKind::unavailable});
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    Answer<v1::AskResponse> last;
    std::string last_event;  // the body's last event holds this
    std::string ends;        // and the body ends with this
  };
  const std::string chat = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string anthropic =
      R"({"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string ollama = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string openai_error =
      "data: {\"error\":{\"message\":\"the ring broke\",\"type\":\"server_error\"}}\n\n";
  const std::vector<Case> cases{
      {"openai error", "/v1/chat/completions", chat, broke, "data: [DONE]",
       openai_error + "data: [DONE]\n\n"},
      {"openai text completion error", "/v1/completions", R"({"stream":true,"prompt":"say"})",
       broke, "data: [DONE]", openai_error + "data: [DONE]\n\n"},
      {"openai done", "/v1/chat/completions", chat, done_step(), "data: [DONE]",
       "\"finish_reason\":\"stop\",\"index\":0}],"},
      {"anthropic error", "/v1/messages", anthropic, broke, "event: error",
       "event: error\ndata: {\"error\":{\"message\":\"the ring "
       "broke\",\"type\":\"overloaded_error\"},\"type\":\"error\"}\n\n"},
      {"anthropic done", "/v1/messages", anthropic, done_step(), "event: message_stop",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {"ollama error", "/api/chat", ollama, broke, "{\"done\":true,\"error\":\"the ring broke\"}",
       "{\"done\":true,\"error\":\"the ring broke\"}\n"},
      {"ollama done", "/api/generate", R"({"model":"m","prompt":"hi"})", done_step(),
       "\"done\":true,\"done_reason\":\"stop\"", "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Streamed got = stream_to_end(c.path, c.body, c.last);
    ASSERT_FALSE(got.chunks.empty());
    const std::string body = got.body();
    EXPECT_EQ(body.find(" more"), std::string::npos) << body;
    EXPECT_FALSE(got.answer_kept);
    EXPECT_NE(got.chunks.back().find(c.last_event), std::string::npos) << body;
    // The final step's own events come before OpenAI's end line; everything else ends the body.
    if (c.last_event == "data: [DONE]" && c.last)
      EXPECT_NE(body.find(c.ends), std::string::npos) << body;
    else
      EXPECT_TRUE(body.ends_with(c.ends)) << body;
  }
}

TEST(StreamEnd, AQuestionRefusedForNowSaysWhenToTryAgainInEveryDialect) {
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})"},
      {"/api/chat", R"({"model":"m","stream":false,"messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const ApiErrorKind kind : {ApiErrorKind::unavailable, ApiErrorKind::permission_denied}) {
      auto backend = std::make_shared<DialectBackend>();
      ScriptedAnswer refused;
      refused.error = ApiError{"too many questions: try again in a moment", kind};
      backend->answers.push_back(refused);
      const Answered got = model_call(backend, model_request(http::verb::post, c.path, c.body));
      EXPECT_EQ(got.response.status, kind == ApiErrorKind::unavailable ? 503u : 403u);
      EXPECT_NE(got.body().find("too many questions: try again in a moment"), std::string::npos)
          << got.body();
      EXPECT_EQ(header_of(got.response, "retry-after"),
                kind == ApiErrorKind::unavailable ? "1" : "");
    }
  }
}

}  // namespace
}  // namespace tavrin::api::testing
