// The Ollama-style routes through the whole model-serving router: reading chat, generate and
// embed bodies, the model check and the serving style, the answer objects and NDJSON lines, whole
// and streamed answers with their errors, tool calls, JSON mode, the tags and version routes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dialect_backend.hpp"
#include "tavrin/api/dialects/ollama.hpp"

namespace tavrin::api {
namespace {

using testing::DialectBackend;
using testing::ScriptedAnswer;
using testing::text_answer;

constexpr std::string_view kAt = "2024-05-01T09:03:07Z";

class EmbedBackend : public DialectBackend {
 public:
  std::vector<std::string> embedded_texts;
  std::string embedded_model = "?";
  Answer<Embedded> embedded = Embedded{"Embed-1", {}, 7};
  Later<Embedded> embeddings(std::string model, std::vector<std::string> texts) override {
    embedded_model = std::move(model);
    embedded_texts = std::move(texts);
    co_return embedded;
  }
};

std::shared_ptr<DialectBackend> backend() { return std::make_shared<DialectBackend>(); }

testing::Answered post(const std::shared_ptr<DialectBackend>& b, std::string path,
                       std::string body) {
  return testing::model_call(
      b, testing::model_request(http::verb::post, std::move(path), std::move(body)));
}

Json body_json(const testing::Answered& a) { return Json::parse(a.body()); }

// The lines of an NDJSON body, each parsed; every line must end with "\n".
std::vector<Json> lines_of(const testing::Answered& a) {
  std::vector<Json> out;
  const std::string all = a.body();
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a line without its line feed: " << all.substr(at);
    if (end == std::string::npos) break;
    out.push_back(Json::parse(all.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// ----- Answer objects and lines -----

TEST(OllamaLines, PiecesFinalsAndErrorsAreWrittenByteForByte) {
  const OllamaStream chat{OllamaForm::chat, "Model-A", 0};
  const OllamaStream generate{OllamaForm::generate, "Model-A", 10};
  v1::AskResponse piece;
  piece.set_piece("Hel\"lo");
  v1::AskResponse done;
  done.set_done() =
      v1::AskDone{.prompt_tokens = 4, .generated_tokens = 10, .ttft_ms = 1, .tpot_ms = 2.5f};
  v1::AskResponse queued;
  queued.set_queued().ahead = 2;
  v1::AskResponse proof;
  proof.set_proof();
  const Answer<v1::AskResponse> failed =
      std::unexpected(ApiError{"the ring broke", ApiErrorKind::unavailable});

  EXPECT_EQ(
      ollama_stream_line(chat, piece, kAt, 5),
      R"({"created_at":"2024-05-01T09:03:07Z","done":false,"message":{"content":"Hel\"lo","role":"assistant"},"model":"Model-A"})"
      "\n");
  EXPECT_EQ(
      ollama_stream_line(generate, piece, kAt, 5),
      R"({"created_at":"2024-05-01T09:03:07Z","done":false,"model":"Model-A","response":"Hel\"lo"})"
      "\n");
  EXPECT_EQ(
      ollama_stream_line(chat, done, kAt, 123456789),
      R"({"created_at":"2024-05-01T09:03:07Z","done":true,"done_reason":"stop","eval_count":10,"eval_duration":25000000,"message":{"content":"","role":"assistant"},"model":"Model-A","prompt_eval_count":4,"total_duration":123456789})"
      "\n");
  // Ten tokens against a limit of ten: the answer was cut.
  EXPECT_EQ(
      ollama_stream_line(generate, done, kAt, 9),
      R"({"created_at":"2024-05-01T09:03:07Z","done":true,"done_reason":"length","eval_count":10,"eval_duration":25000000,"model":"Model-A","prompt_eval_count":4,"response":"","total_duration":9})"
      "\n");
  EXPECT_EQ(ollama_stream_line(chat, failed, kAt, 1),
            "{\"done\":true,\"error\":\"the ring broke\"}\n");
  EXPECT_EQ(ollama_stream_line(chat, queued, kAt, 1), std::nullopt);
  EXPECT_EQ(ollama_stream_line(chat, proof, kAt, 1), std::nullopt);
}

TEST(OllamaLines, DoneReasonAndEvalDurationAtTheirEdges) {
  EXPECT_EQ(done_reason(255, 0), "stop");
  EXPECT_EQ(done_reason(256, 0), "length");
  EXPECT_EQ(done_reason(9, 10), "stop");
  EXPECT_EQ(done_reason(11, 10), "length");

  EXPECT_EQ(eval_duration_ns(3, 1.5f), 4'500'000u);
  EXPECT_EQ(eval_duration_ns(3, 0.0000004f), 1u);  // 1.2 ns cut toward zero
  EXPECT_EQ(eval_duration_ns(3, -1.0f), 0u);
  EXPECT_EQ(eval_duration_ns(3, std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(eval_duration_ns(UINT32_MAX, std::numeric_limits<float>::infinity()), UINT64_MAX);
  EXPECT_EQ(eval_duration_ns(UINT32_MAX, 3.0e30f), UINT64_MAX);
}

TEST(OllamaLines, TimesAreUtcSecondsAndNeverBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(answer_time_text(sys_days{2024y / May / 1} + 9h + 3min + 7s + 999ms),
            "2024-05-01T09:03:07Z");
  EXPECT_EQ(answer_time_text(sys_days{1969y / December / 31} + 23h), "1970-01-01T00:00:00Z");
}

TEST(OllamaLines, ToolCallsGoInTheChatMessageWithoutIds) {
  const std::vector<ToolCall> calls{{"call_1", "get", Json{{"city", "Oslo"}}},
                                    {"call_2", "put", Json::array()}};
  const Json object =
      ollama_answer_object(OllamaForm::chat, "M", "", OllamaFinal{1, 2, 0, 0, 3}, kAt, calls);
  EXPECT_EQ(
      compact(object["message"]),
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo"},"name":"get"}},{"function":{"arguments":[],"name":"put"}}]})");
}

// ----- Reading bodies -----

TEST(OllamaReading, OptionsBecomeTheQuestionsSettings) {
  struct Case {
    const char* options;
    std::uint32_t max_tokens;
    float temperature;
    std::uint64_t seed;
    std::vector<std::string> stop;
  };
  const Case cases[] = {
      {R"({"num_predict":-5})", 0, 0, 0, {}},
      {R"({"num_predict":10000000000})", UINT32_MAX, 0, 0, {}},
      {R"({"num_predict":2.5,"seed":-1})", 0, 0, 0, {}},
      {R"({"num_predict":100,"temperature":0.25,"seed":18446744073709551615})",
       100,
       0.25f,
       UINT64_MAX,
       {}},
      {R"({"temperature":"hot","stop":"END"})", 0, 0, 0, {"END"}},
      {R"({"stop":["a",1,"b",""]})", 0, 0, 0, {"a", "b"}},
      {R"({"stop":""})", 0, 0, 0, {}},
      {R"({"temperature":1e300})", 0, std::numeric_limits<float>::max(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const v1::AskRequest q =
        read_ollama_options(Json::parse(std::string(R"({"options":)") + c.options + "}"));
    EXPECT_EQ(q.max_tokens, c.max_tokens);
    EXPECT_EQ(q.temperature, c.temperature);
    EXPECT_EQ(q.seed, c.seed);
    EXPECT_EQ(q.stop, c.stop);
  }
}

TEST(OllamaReading, OwnTemperatureIsAnyTopLevelValueOrAnyOptionsMember) {
  EXPECT_TRUE(asks_own_temperature(Json::parse(R"({"temperature":0.7})")));
  EXPECT_TRUE(asks_own_temperature(Json::parse(R"({"temperature":"x"})")));
  EXPECT_TRUE(asks_own_temperature(Json::parse(R"({"options":{"temperature":null}})")));
  EXPECT_FALSE(asks_own_temperature(Json::parse(R"({"temperature":null})")));
  EXPECT_FALSE(asks_own_temperature(Json::parse(R"({"options":{"seed":1}})")));
}

TEST(OllamaReading, ChatMessagesBecomeTheConversation) {
  v1::AskRequest q;
  const auto refused = read_ollama_chat(Json::parse(R"({"messages":[
      {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","text":"x"},{"type":"text","text":"b"}],"images":[]},
      {"role":"assistant","content":"Looking.","tool_calls":[{"function":{"name":"get","arguments":"{\"q\":1}"}},{"function":{}},{"function":{"name":"two"}}]},
      {"role":"assistant","tool_calls":[{"function":{"name":"get","arguments":"not json"}}]},
      {"role":"tool","content":"42"},
      {"role":"critic","content":null}]})"),
                                        q);
  ASSERT_EQ(refused, std::nullopt);
  const std::vector<v1::ChatMessage> want{
      chat_message("user", "ab"),
      chat_message(
          "assistant",
          "Looking.\n<tool_call>\n{\"arguments\":{\"q\":1},\"name\":\"get\"}\n</tool_call>\n"
          "<tool_call>\n{\"arguments\":{},\"name\":\"two\"}\n</tool_call>"),
      chat_message("assistant", "<tool_call>\n{\"arguments\":{},\"name\":\"get\"}\n</tool_call>"),
      chat_message("user", "<tool_response>\n42\n</tool_response>"),
      chat_message("critic", ""),
  };
  EXPECT_EQ(q.messages, want);
  EXPECT_EQ(q.prompt, "");
}

TEST(OllamaReading, BadBodiesAreRefusedWithTheFirstFault) {
  struct Case {
    const char* path;
    std::string body;
    unsigned status;
    const char* error;
  };
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const Case cases[] = {
      {"/api/chat", "{not json", 400, "the body is not JSON"},
      {"/api/chat", R"({"messages":)" + deep + "}", 400,
       "the body nests arrays and objects more than 128 deep"},
      {"/api/chat", R"({"messages":"hi"})", 400, "messages is required"},
      {"/api/chat", R"({"messages":[]})", 400, "messages is empty"},
      {"/api/chat", R"({"messages":[{"content":"x"}]})", 400, "a message has no role"},
      {"/api/chat", R"({"messages":[{"role":"user","images":["aGk="]}]})", 400,
       "images are not supported; text only"},
      {"/api/chat", R"({"messages":[{"role":"user","content":5}],"model":"nope"})", 400,
       "a message's content is not text"},
      {"/api/chat", R"({"messages":[{"role":"user"}],"tools":[{"function":{"description":"x"}}]})",
       400, "a tool has no name"},
      {"/api/generate", R"({"prompt":3})", 400, "prompt is required"},
      {"/api/generate", "", 400, "the body is not JSON"},
      {"/api/embed", "[", 400, "the body is not JSON"},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = post(b, c.path, c.body);
    EXPECT_EQ(a.response.status, c.status);
    EXPECT_EQ(testing::header_of(a.response, "content-type"), "application/json");
    EXPECT_EQ(a.body(), compact(Json{{"error", c.error}}));
  }
  EXPECT_TRUE(b->asks.empty());
}

// ----- The model and its style -----

TEST(OllamaModel, TheAskedNameIsCheckedAndEveryAnswerNamesTheRunningModel) {
  struct Case {
    std::string names;
    std::optional<std::string> running;
    const char* model;
    unsigned status;
    const char* error;  // none: answered
  };
  const std::string alias =
      R"({"names":[{"name":"Alias-X","model":"Model-B"}],"unknown":"refuse"})";
  const Case cases[] = {
      {"{}", "Model-A", "model-a ", 200, nullptr},
      {"{}", "Model-A", "", 200, nullptr},
      {"{}", "Model-A", "llama3:8b", 200, nullptr},
      {R"({"unknown":"refuse"})", "Model-A", " Llama3 ", 404,
       "the model `Llama3` does not exist on this server"},
      {alias, "Model-A", "alias-x", 503,
       "the model `Alias-X` stands for (Model-B) is not running in the cluster now"},
      {alias, "model-b", "ALIAS-X", 200, nullptr},
      {"{}", std::nullopt, "Model-A", 404, "no model runs in the cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto b = backend();
    b->names_json = c.names;
    b->running = c.running;
    const auto a =
        post(b, "/api/chat",
             compact(Json{{"model", c.model},
                          {"stream", false},
                          {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}));
    EXPECT_EQ(a.response.status, c.status);
    if (c.error) {
      EXPECT_EQ(a.body(), compact(Json{{"error", c.error}}));
      EXPECT_TRUE(b->asks.empty());
    } else {
      EXPECT_EQ(body_json(a)["model"], *c.running);
    }
  }
}

TEST(OllamaModel, TheStyleShapesTheQuestion) {
  struct Case {
    const char* path;
    std::string body;
    float temperature;
    std::uint32_t max_tokens;
    std::string prompt;
    std::vector<v1::ChatMessage> messages;
  };
  const std::string style =
      R"({"temperature":0.5,"max_tokens":512,"stop":["END","<eot>"],"instruction":"  Be brief. "})";
  const auto user = chat_message("user", "hi");
  const Case cases[] = {
      {"/api/chat",
       R"({"messages":[{"role":"user","content":"hi"}],"options":{"num_predict":1000,"stop":"END"}})",
       0.5f,
       512,
       "",
       {chat_message("system", "Be brief."), user}},
      {"/api/chat",
       R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],"options":{"num_predict":100}})",
       0.5f,
       100,
       "",
       {chat_message("system", "Be brief.\n\nS"), user}},
      // A top-level temperature is no Ollama option, yet the style's stays away.
      {"/api/chat",
       R"({"messages":[{"role":"user","content":"hi"}],"temperature":0.7})",
       0.0f,
       512,
       "",
       {chat_message("system", "Be brief."), user}},
      {"/api/chat",
       R"({"messages":[{"role":"user","content":"hi"}],"options":{"temperature":null}})",
       0.0f,
       512,
       "",
       {chat_message("system", "Be brief."), user}},
      {"/api/generate",
       R"({"prompt":"hi","system":"","options":{"temperature":0.9}})",
       0.9f,
       512,
       "hi",
       {}},
      {"/api/generate",
       R"({"prompt":"hi","system":"S"})",
       0.5f,
       512,
       "",
       {chat_message("system", "Be brief.\n\nS"), user}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = backend();
    b->style_json = style;
    post(b, c.path, c.body);
    ASSERT_EQ(b->asks.size(), 1u);
    const v1::AskRequest& q = b->asks[0];
    EXPECT_EQ(q.temperature, c.temperature);
    EXPECT_EQ(q.max_tokens, c.max_tokens);
    EXPECT_EQ(q.prompt, c.prompt);
    EXPECT_EQ(q.messages, c.messages);
    EXPECT_EQ(q.stop, (std::vector<std::string>{"END", "<eot>"}));
    EXPECT_EQ(b->styles_asked, std::vector<std::string>{"Model-A"});
  }
}

// ----- Answers -----

TEST(OllamaAnswers, AStreamedChatSendsOneLinePerPieceAndTheFinalObject) {
  auto b = backend();
  ScriptedAnswer a;
  a.pieces = {"Hel", "lo"};
  a.queued = {3};
  a.prompt_tokens = 7;
  a.generated_tokens = 2;
  b->answers.push_back(a);
  const auto answered =
      post(b, "/api/chat",
           R"({"model":"x","stream":"false","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(answered.response.status, 200u);
  EXPECT_EQ(testing::header_of(answered.response, "content-type"), "application/x-ndjson");
  ASSERT_TRUE(answered.response.stream);
  EXPECT_EQ(answered.chunks.size(), 3u);  // no line for the place in the queue
  const auto lines = lines_of(answered);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["message"]["content"], "Hel");
  EXPECT_EQ(lines[0]["done"], false);
  EXPECT_EQ(lines[1]["message"]["content"], "lo");
  EXPECT_EQ(lines[2]["done"], true);
  EXPECT_EQ(lines[2]["message"]["content"], "");
  EXPECT_EQ(lines[2]["prompt_eval_count"], 7);
  EXPECT_EQ(lines[2]["eval_count"], 2);
  EXPECT_EQ(lines[2]["done_reason"], "stop");
  EXPECT_EQ(lines[2]["model"], "Model-A");
  EXPECT_TRUE(lines[2]["total_duration"].is_number_unsigned());
}

TEST(OllamaAnswers, AStreamThatFailsEndsWithItsErrorLineAndOneThatBreaksOffJustEnds) {
  auto b = backend();
  ScriptedAnswer failed;
  failed.pieces = {"a"};
  failed.error = ApiError{"the ring broke", ApiErrorKind::unavailable};
  ScriptedAnswer unfinished;
  unfinished.pieces = {"a"};
  unfinished.unfinished = true;
  b->answers = {failed, unfinished};

  const auto first = post(b, "/api/generate", R"({"prompt":"hi"})");
  EXPECT_EQ(first.response.status, 200u);
  const auto lines = lines_of(first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["response"], "a");
  EXPECT_EQ(lines[1], Json({{"done", true}, {"error", "the ring broke"}}));

  const auto second = post(b, "/api/generate", R"({"prompt":"hi"})");
  ASSERT_EQ(lines_of(second).size(), 1u);
  EXPECT_EQ(lines_of(second)[0]["done"], false);

  // Refused before its first step, the stream is not begun: the refusal's status and text.
  ScriptedAnswer refused;
  refused.error = ApiError{"no room now", ApiErrorKind::unavailable};
  b->answers = {refused};
  const auto third = post(b, "/api/generate", R"({"prompt":"hi"})");
  EXPECT_EQ(third.response.status, 503u);
  EXPECT_EQ(third.body(), R"({"error":"no room now"})");
}

TEST(OllamaAnswers, AWholeAnswerJoinsThePiecesOrAnswersTheErrorsStatus) {
  auto b = backend();
  ScriptedAnswer pieces;
  pieces.pieces = {"Hel", "lo"};
  pieces.generated_tokens = 256;
  ScriptedAnswer refused;
  refused.error = ApiError{"only members ask", ApiErrorKind::permission_denied};
  ScriptedAnswer unfinished;
  unfinished.unfinished = true;
  b->answers = {pieces, refused, unfinished};
  const std::string body = R"({"prompt":"hi","stream":false})";

  const auto whole = post(b, "/api/generate", body);
  EXPECT_EQ(whole.response.status, 200u);
  EXPECT_EQ(testing::header_of(whole.response, "content-type"), "application/json");
  const Json j = body_json(whole);
  EXPECT_EQ(j["response"], "Hello");
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["done_reason"], "length");  // 256 tokens, no limit asked: the default's
  EXPECT_FALSE(j.contains("message"));

  const auto denied = post(b, "/api/generate", body);
  EXPECT_EQ(denied.response.status, 403u);
  EXPECT_EQ(denied.body(), R"({"error":"only members ask"})");

  const auto broken = post(b, "/api/generate", body);
  EXPECT_EQ(broken.response.status, 500u);
  EXPECT_EQ(broken.body(), R"({"error":"the answer ended before it was done"})");
}

TEST(OllamaAnswers, ToolCallsComeBackWholeEvenWhenAStreamWasAsked) {
  auto b = backend();
  b->answers.push_back(
      text_answer("Checking.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
                  "\"Oslo\"}}\n</tool_call>",
                  9));
  const auto answered = post(b, "/api/chat", R"({"messages":[{"role":"user","content":"weather?"}],
      "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather now.","parameters":{"type":"object"}}}]})");
  EXPECT_EQ(answered.response.status, 200u);
  EXPECT_EQ(testing::header_of(answered.response, "content-type"), "application/x-ndjson");
  const auto lines = lines_of(answered);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["done"], true);
  EXPECT_EQ(lines[0]["eval_count"], 9);
  EXPECT_EQ(
      compact(lines[0]["message"]),
      R"({"content":"Checking.","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo"},"name":"get_weather"}}]})");
  ASSERT_EQ(b->asks.size(), 1u);
  EXPECT_NE(b->asks[0].messages.at(0).content.find("get_weather"), std::string::npos);
}

TEST(OllamaAnswers, JsonModeHandsOnTheValueAndRefusesAfterTwoFailures) {
  auto b = backend();
  b->answers = {text_answer("Sure: {\"b\": 2, \"a\": 1} done", 4)};
  const auto answered =
      post(b, "/api/chat",
           R"({"stream":false,"format":"json","messages":[{"role":"user","content":"give"}]})");
  EXPECT_EQ(answered.response.status, 200u);
  const Json j = body_json(answered);
  EXPECT_EQ(j["message"]["content"], R"({"a":1,"b":2})");
  EXPECT_EQ(j["eval_duration"], 0);
  EXPECT_EQ(j["eval_count"], 4);

  b->answers = {text_answer("no"), text_answer("still no")};
  const auto refused =
      post(b, "/api/chat",
           R"({"format":{"type":"object"},"messages":[{"role":"user","content":"give"}]})");
  EXPECT_EQ(refused.response.status, 400u);
  EXPECT_EQ(body_json(refused)["error"],
            "the model did not give the JSON asked for, twice (the answer is not JSON); try a "
            "larger model or a "
            "simpler schema");
}

// Generate takes no tools, but JSON asked of it is checked as chat's is: the value handed on, or
// a refusal after the second asking, never prose.
TEST(OllamaAnswers, GenerateIgnoresToolsButHonoursFormat) {
  auto b = backend();
  b->answers = {text_answer("Here: {\"b\": 2, \"a\": 1} ok")};
  const auto a =
      post(b, "/api/generate",
           R"({"prompt":"hi","stream":false,"format":"json","tools":[{"function":{"name":"f"}}]})");
  EXPECT_EQ(a.response.status, 200u);
  EXPECT_EQ(body_json(a)["response"], R"({"a":1,"b":2})");
  ASSERT_EQ(b->asks.size(), 1u);
  ASSERT_FALSE(b->asks[0].messages.empty());
  EXPECT_EQ(b->asks[0].messages.back().content.find("hi"), 0u);

  b->answers = {text_answer("plain words"), text_answer("more words")};
  const auto refused = post(b, "/api/generate", R"({"prompt":"hi","format":"json"})");
  EXPECT_EQ(refused.response.status, 400u);
  EXPECT_NE(body_json(refused)["error"].get<std::string>().find("did not give the JSON"),
            std::string::npos);
}

// ----- Small routes -----

TEST(OllamaRoutes, VersionAndTags) {
  auto b = backend();
  const auto version =
      testing::model_call(b, testing::model_request(http::verb::get, "/api/version"));
  EXPECT_EQ(version.body(), R"({"version":"0.1.0"})");

  b->names_json =
      R"({"names":[{"name":"gpt-4o","model":"model-a"},{"name":"GPT-4o","model":"Model-A"},
                                {"name":"other","model":"Model-B"},{"name":"MODEL-A","model":"Model-A"}]})";
  const auto tags = testing::model_call(b, testing::model_request(http::verb::get, "/api/tags"));
  EXPECT_EQ(tags.response.status, 200u);
  std::vector<std::string> names;
  const Json listed = body_json(tags);
  for (const auto& m : listed["models"]) {
    names.push_back(m["name"]);
    EXPECT_EQ(m["model"], m["name"]);
    EXPECT_EQ(m["details"], Json({{"format", "gguf"}}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Model-A", "gpt-4o"}));

  b->running.reset();
  EXPECT_EQ(testing::model_call(b, testing::model_request(http::verb::get, "/api/tags")).body(),
            R"({"models":[]})");
}

TEST(OllamaRoutes, EmbedTakesOneTextOrUpTo512) {
  auto b = std::make_shared<EmbedBackend>();
  b->embedded = Embedded{"Embed-1", {{0.5f, std::nanf(""), 1.0f}, {-2.0f}}, 7};
  const auto a = post(b, "/api/embed", R"({"model":"e","input":["one",3,"two"]})");
  EXPECT_EQ(a.response.status, 200u);
  EXPECT_EQ(a.body(),
            R"({"embeddings":[[0.5,null,1.0],[-2.0]],"model":"Embed-1","prompt_eval_count":7})");
  EXPECT_EQ(b->embedded_texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b->embedded_model, "e");

  post(b, "/api/embed", R"({"model":5,"input":"solo"})");
  EXPECT_EQ(b->embedded_texts, std::vector<std::string>{"solo"});
  EXPECT_EQ(b->embedded_model, "");

  Json many = Json::array();
  for (int i = 0; i < 512; ++i) many.push_back("t");
  EXPECT_EQ(post(b, "/api/embed", compact(Json{{"input", many}})).response.status, 200u);
  many.push_back("t");
  for (const std::string& body :
       {compact(Json{{"input", many}}), std::string(R"({"input":[]})"),
        std::string(R"({"input":[1,2]})"), std::string(R"({"input":{"a":"b"}})")}) {
    const auto refused = post(b, "/api/embed", body);
    EXPECT_EQ(refused.response.status, 400u);
    EXPECT_EQ(refused.body(), R"({"error":"input is a text or a list of 1 to 512 texts"})");
  }

  b->embedded = std::unexpected(ApiError{"no embedding model is here", ApiErrorKind::not_found});
  const auto failed = post(b, "/api/embed", R"({"input":"x"})");
  EXPECT_EQ(failed.response.status, 400u);
  EXPECT_EQ(failed.body(), R"({"error":"no embedding model is here"})");
}

}  // namespace
}  // namespace tavrin::api
