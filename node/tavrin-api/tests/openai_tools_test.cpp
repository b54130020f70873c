// The OpenAI-style answers of tools by prompt and of JSON mode through the chat route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openai_test_backend.hpp"

namespace tavrin::api::testing {
namespace {

// Scripts what the model says and checks what the chat route makes of it: tool calls read out of
// plain text, or JSON taken out of an answer and checked. Answers are used in the order they were
// pushed, one for each ask, so a test that expects a second turn pushes two. The recorded asks
// then show what the model was told in between. Bodies that carry ids or times go through fixed
// before they are compared as exact text.
const std::string kTools =
    R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather.","parameters":{"type":"object"}}}])";
const std::string kWeatherAsk = R"("messages":[{"role":"user","content":"weather in Oslo?"}])";
// The arguments are spaced and have city before a, so that the expected bodies show them rewritten
// in compact form with sorted keys.
const std::string kCallText =
    "Let me look.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\", "
    "\"a\": 1}}\n</tool_call>";
// Starts with a comma and leaves the object open, so the usage event can add its member before the
// closing brace.
const std::string kToolChunkTail =
    R"(,"created":0,"id":"ID","model":"Model-A","object":"chat.completion.chunk")";

TEST(OpenaiTools, WholeAnswerWithACall) {
  auto backend = openai_backend();
  backend->answers.push_back(text_answer(kCallText));
  auto got = openai_post(backend, "/v1/chat/completions", "{" + kTools + "," + kWeatherAsk + "}");
  EXPECT_EQ(got.response.status, 200u);
  // The text before the call stays as the content, without the newline that followed it, and the
  // finish reason is tool_calls. The 5 prompt tokens are the backend's own count for one ask; the
  // 3 completion tokens are its default, as the answer gave no number.
  EXPECT_EQ(
      fixed(got.body()),
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Let me look.","role":"assistant",)"
      R"("tool_calls":[{"function":{"arguments":"{\"a\":1,\"city\":\"Oslo\"}","name":"get_weather"},"id":"CALL","index":0,"type":"function"}]}}],)"
      R"("created":0,"id":"ID","model":"Model-A","object":"chat.completion",)"
      R"("usage":{"completion_tokens":3,"prompt_tokens":5,"total_tokens":8}})");
  // The tools went into the system text and the stop texts.
  ASSERT_EQ(backend->asks.size(), 1u);
  EXPECT_EQ(backend->asks[0].messages.at(0).role, "system");
  EXPECT_NE(backend->asks[0].messages[0].content.find("get_weather"), std::string::npos);
  // The request gave no stop texts, so both come from the tools.
  EXPECT_EQ(backend->asks[0].stop,
            (std::vector<std::string>{"<tool_response>", "</tool_call>\n\n"}));
}

TEST(OpenaiTools, CallAloneHasNullContent) {
  auto backend = openai_backend();
  // A call in a JSON fence, without the tool_call tags, is recognised too. With nothing around it
  // the content is null and not an empty text.
  backend->answers.push_back(
      text_answer("```json\n{\"name\":\"get_weather\",\"arguments\":{}}\n```"));
  auto got = openai_post(backend, "/v1/chat/completions", "{" + kTools + "," + kWeatherAsk + "}");
  EXPECT_NE(got.body().find(R"("message":{"content":null,"role":"assistant","tool_calls":)"),
            std::string::npos);
}

TEST(OpenaiTools, StreamedAnswerWithACall) {
  auto backend = openai_backend();
  backend->answers.push_back(text_answer(kCallText));
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"stream":true,"stream_options":{"include_usage":true},)" + kTools +
                             "," + kWeatherAsk + "}");
  EXPECT_EQ(header_of(got.response, "content-type"), "text/event-stream");
  // The order of events is fixed: the role with empty content, the text, the call, the finish
  // reason, the usage and the end mark. The call comes whole in one event and not in pieces. The
  // usage event is there because the request asked for it, and its list of choices is empty.
  EXPECT_EQ(
      fixed(got.body()),
      R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])" +
          kToolChunkTail + "}\n\n" +
          R"(data: {"choices":[{"delta":{"content":"Let me look."},"finish_reason":null,"index":0}])" +
          kToolChunkTail + "}\n\n" +
          R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":1,\"city\":\"Oslo\"}","name":"get_weather"},"id":"CALL","index":0,"type":"function"}]},"finish_reason":null,"index":0}])" +
          kToolChunkTail + "}\n\n" +
          R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}])" +
          kToolChunkTail + "}\n\n" + R"(data: {"choices":[])" + kToolChunkTail +
          R"(,"usage":{"completion_tokens":3,"prompt_tokens":5,"total_tokens":8}})" +
          "\n\ndata: [DONE]\n\n");
}

TEST(OpenaiTools, PlainTextAnswerFinishesByTheLimit) {
  auto backend = openai_backend();
  // The answer uses exactly the 10 tokens allowed, so it finishes by length and not by stop. Its
  // outer spaces are removed.
  backend->answers.push_back(text_answer("  Sunny.  ", 10));
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"max_tokens":10,)" + kTools + "," + kWeatherAsk + "}");
  EXPECT_NE(
      got.body().find(
          R"({"finish_reason":"length","index":0,"message":{"content":"Sunny.","role":"assistant"}})"),
      std::string::npos);
  EXPECT_EQ(got.body().find("tool_calls"), std::string::npos);
}

TEST(OpenaiTools, CatalogueTurnsSumTheirTokens) {
  auto backend = openai_backend();
  // This first answer asks for a tool's description, which leads to a second ask instead of ending
  // the request.
  backend->answers.push_back(
      text_answer("<tool_call>\n{\"name\":\"tavrin_tool_info\",\"arguments\":{\"name\":\"get_"
                  "weather\"}}\n</tool_call>",
                  4));
  backend->answers.push_back(text_answer("It is sunny.", 4));
  auto got = openai_post(
      backend, "/v1/chat/completions",
      R"({"tavrin_tool_catalog":true,"max_tokens":8,"stream":true,"stream_options":{"include_usage":true},)" +
          kTools + "," + kWeatherAsk + "}");
  EXPECT_EQ(backend->asks.size(), 2u);
  // Neither turn reaches the limit of 8 alone, but 4 and 4 together do, so the reason is judged on
  // the sum.
  EXPECT_NE(got.body().find(R"("finish_reason":"length")"), std::string::npos);
  EXPECT_NE(
      got.body().find(R"("usage":{"completion_tokens":8,"prompt_tokens":10,"total_tokens":18})"),
      std::string::npos);
}

TEST(OpenaiTools, ChoiceNoneHonoursTheResponseFormat) {
  auto backend = openai_backend();
  backend->answers.push_back(text_answer(R"({"b": 1, "a": [true]})"));
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"tool_choice":"none","response_format":{"type":"json_object"},)" +
                             kTools + "," + kWeatherAsk + "}");
  // With tools switched off the format applies, and the object is written again with sorted keys
  // and no spaces.
  EXPECT_NE(got.body().find(R"("message":{"content":"{\"a\":[true],\"b\":1}","role":"assistant"})"),
            std::string::npos);
  // An empty list shows that the tools added no stop texts, although the request still carried
  // them.
  EXPECT_EQ(backend->asks.at(0).stop, std::vector<std::string>{});
}

TEST(OpenaiTools, ErrorOfAnAskIsAnHttpErrorEvenInAStream) {
  auto backend = openai_backend();
  ScriptedAnswer refused;
  // The ask fails before any event is sent, so the route can still answer with a plain status and
  // a JSON error.
  refused.error = ApiError{"the ring broke", ApiErrorKind::unavailable};
  backend->answers.push_back(refused);
  auto got = openai_post(backend, "/v1/chat/completions",
                         R"({"stream":true,)" + kTools + "," + kWeatherAsk + "}");
  EXPECT_EQ(got.response.status, 503u);
  EXPECT_EQ(
      got.body(),
      R"({"error":{"code":null,"message":"the ring broke","param":null,"type":"service_unavailable"}})");
}

TEST(OpenaiJsonMode, FencedObjectReachesTheClientBare) {
  auto backend = openai_backend();
  backend->knowledge["notes"] = {R"({"file":"a","page":1,"text":"t"})"};
  // The sentence in front and the fence are both removed, and only the object reaches the client.
  // Knowledge is used in the same request to show that the sources are still sent beside it.
  backend->answers.push_back(text_answer("Here it is:\n```json\n{\"b\": 1, \"a\": 2}\n```"));
  auto got =
      openai_post(backend, "/v1/chat/completions",
                  R"({"tavrin_knowledge":"notes","response_format":{"type":"json_object"},)" +
                      kWeatherAsk + "}");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(
      fixed(got.body()),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"{\"a\":2,\"b\":1}","role":"assistant"}}],)"
      R"("created":0,"id":"ID","model":"Model-A","object":"chat.completion",)"
      R"("tavrin_sources":[{"file":"a","page":1,"text":"t"}],)"
      R"("usage":{"completion_tokens":3,"prompt_tokens":5,"total_tokens":8}})");
}

TEST(OpenaiJsonMode, TwoFailuresAreRefused) {
  auto backend = openai_backend();
  // The two answers fail for different reasons: the first is valid JSON but a list, the second is
  // not JSON at all.
  backend->answers.push_back(text_answer("[1,2]"));
  backend->answers.push_back(text_answer("no"));
  auto got = openai_post(
      backend, "/v1/chat/completions",
      R"({"stream":true,"response_format":{"type":"json_object"},)" + kWeatherAsk + "}");
  // The request asked for a stream, but the answer is checked before anything is sent, so the
  // refusal can have its own status.
  EXPECT_EQ(got.response.status, 400u);
  EXPECT_EQ(
      got.body(),
      R"({"error":{"code":null,"message":"the model did not give the JSON asked for, twice (the answer is not JSON); try a larger model or a simpler schema","param":null,"type":"invalid_request_error"}})");
  ASSERT_EQ(backend->asks.size(), 2u);
  // The model is told the first failure's reason, as the last message of the second ask.
  EXPECT_EQ(
      backend->asks[1].messages.back().content,
      "That does not hold: the answer is not a JSON object. Answer again with the JSON alone.");
}

TEST(OpenaiJsonMode, SecondAttemptPassesWithSummedUsage) {
  auto backend = openai_backend();
  // An empty object is valid JSON but lacks the name the schema requires, so it costs one attempt.
  backend->answers.push_back(text_answer("{}", 4));
  backend->answers.push_back(text_answer(R"({"name":"x"})", 6));
  auto got = openai_post(
      backend, "/v1/chat/completions",
      R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","required":["name"]}}},)" +
          kWeatherAsk + "}");
  EXPECT_EQ(got.response.status, 200u);
  // The failed attempt is counted too: 4 and 6 completion tokens, and 5 prompt tokens for each of
  // the two asks.
  EXPECT_NE(
      got.body().find(R"("usage":{"completion_tokens":10,"prompt_tokens":10,"total_tokens":20})"),
      std::string::npos);
  EXPECT_EQ(backend->asks.at(1).messages.back().content,
            "That does not hold: the answer has no name. Answer again with the JSON alone.");
}

}  // namespace
}  // namespace tavrin::api::testing
