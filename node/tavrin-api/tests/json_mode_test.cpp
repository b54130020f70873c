// JSON mode: reading the ask, checking answers against the small schema checker, and the two
// attempts driven by scripted answers.
#include <gtest/gtest.h>

#include "dialect_backend.hpp"
#include "tavrin/api/dialects/json_mode.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::api::json_mode_test {
namespace {

using testing::DialectBackend;
using testing::ScriptedAnswer;
using testing::text_answer;
using Kind = JsonAsk::Kind;

Json json(std::string_view text) { return Json::parse(text); }

TEST(JsonModeRead, ResponseFormatAndFormat) {
  struct Case {
    const char* body;
    Kind kind;
    const char* schema_or_error;
  } openai[] = {
      {R"({})", Kind::text, ""},
      {R"({"response_format":null})", Kind::text, ""},
      {R"({"response_format":{"type":"text"}})", Kind::text, ""},
      {R"({"response_format":{"type":"json_object"}})", Kind::object, ""},
      {R"({"response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}}})",
       Kind::schema, R"({"type":"object"})"},
      {R"({"response_format":{"type":"json_schema"}})", Kind::invalid,
       "json_schema needs its schema"},
      {R"({"response_format":{"type":"yaml"}})", Kind::invalid,
       "response_format is text, json_object or json_schema"},
      {R"({"response_format":{"type":1}})", Kind::invalid,
       "response_format is text, json_object or json_schema"},
      {R"({"response_format":"json_object"})", Kind::invalid,
       "response_format is text, json_object or json_schema"},
  };
  for (const auto& c : openai) {
    const JsonAsk ask = read_response_format(json(c.body));
    EXPECT_EQ(ask.kind, c.kind) << c.body;
    if (c.kind == Kind::schema) {
      EXPECT_EQ(compact(ask.schema), c.schema_or_error) << c.body;
    }
    if (c.kind == Kind::invalid) {
      EXPECT_EQ(ask.error, c.schema_or_error) << c.body;
    }
  }
  Case ollama[] = {
      {R"({"format":"json"})", Kind::object, ""},
      {R"({"format":{"type":"array"}})", Kind::schema, R"({"type":"array"})"},
      {R"({"format":"yaml"})", Kind::text, ""},
      {R"({"format":[1]})", Kind::text, ""},
      {R"({})", Kind::text, ""},
  };
  for (const auto& c : ollama) {
    const JsonAsk ask = read_format(json(c.body));
    EXPECT_EQ(ask.kind, c.kind) << c.body;
    if (c.kind == Kind::schema) {
      EXPECT_EQ(compact(ask.schema), c.schema_or_error) << c.body;
    }
  }
}

TEST(JsonModeRead, Instructions) {
  EXPECT_EQ(
      json_instruction({Kind::object, {}, {}}),
      "Answer with one JSON object and nothing else: no words before or after it, no code fence.");
  EXPECT_EQ(json_instruction({Kind::schema, json(R"({"type":"object","required":["b","a"]})"), {}}),
            "Answer with JSON that fits this JSON Schema, and nothing else: no words before or "
            "after it, no code "
            "fence.\n{\"required\":[\"b\",\"a\"],\"type\":\"object\"}");
}

// ----- Checking -----

// The compact value an answer passes with, or "error: " and its failure.
std::string checked(std::string_view answer, const JsonAsk& ask) {
  auto result = check_json_answer(answer, ask);
  if (auto* value = std::get_if<Json>(&result)) return compact(*value);
  return "error: " + std::get<std::string>(result);
}

TEST(JsonModeCheck, AnswersAgainstAnObjectAsk) {
  const JsonAsk object{Kind::object, {}, {}};
  struct Case {
    const char* answer;
    const char* outcome;
  } cases[] = {
      {R"(  {"b": 1, "a": [1, 2.0]}  )", R"({"a":[1,2.0],"b":1})"},
      {R"(Here it is: {"a": 1} hope that helps)", R"({"a":1})"},
      {"Sure.\n```json\n{\"a\": \"}{\"}\n```", R"({"a":"}{"})"},
      {R"(We have [1,2] and then {"a":1})", "error: the answer is not a JSON object"},
      {"no brackets here", "error: the answer is not JSON"},
      {R"(broken {"a": } then {"b": 2})", "error: the answer is not JSON"},
      {R"({"a": 1)", "error: the answer is not JSON"},
      {R"("just a string")", "error: the answer is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.answer, object), c.outcome) << c.answer;
  // Deeper than a client's JSON may be: not JSON, and no crash.
  const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(checked(deep, object), "error: the answer is not JSON");
  EXPECT_EQ(checked("words " + deep, object), "error: the answer is not JSON");
}

TEST(JsonModeCheck, SchemaChecks) {
  struct Case {
    const char* schema;
    const char* value;
    const char* error;  // empty: fits
  } cases[] = {
      {R"({"type":"object","required":["name"]})", "{}", "the answer has no name"},
      {R"({"type":"object","properties":{"age":{"type":"integer"}}})", R"({"age":2.5})",
       "age is not integer"},
      {R"({"type":"object","properties":{"age":{"type":"integer"}}})", R"({"age":3})", ""},
      {R"({"type":"object","properties":{"age":{"type":"integer"}}})", R"({"age":2.0})",
       "age is not integer"},
      {R"({"type":"object","properties":{"age":{"type":"integer"}}})", R"({"age":-3})", ""},
      {R"({"type":"integer"})", "1e2", "the answer is not integer"},
      {R"({"type":"number"})", "7", ""},
      {R"({"type":["string","null"]})", "5", "the answer is not string or null"},
      {R"({"type":["string",5,"null"]})", "null", ""},
      {R"({"type":"object","additionalProperties":false})", R"({"x":1})", "x is not asked for"},
      {R"({"properties":{"a":{"additionalProperties":false,"properties":{"k":{}}}}})",
       R"({"a":{"k":1,"z":2}})", "a.z is not asked for"},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a",2])", "[1] is not string"},
      {R"({"properties":{"list":{"items":{"required":["id"]}}}})", R"({"list":[{"id":1},{}]})",
       "list[1] has no id"},
      {R"({"items":{"items":{"type":"null"}}})", R"([[null],[null,0]])", "[1][1] is not null"},
      {R"({"type":"date"})", R"({"anything":[1]})", ""},
      {R"({"type":["string","date"]})", "5", ""},
      {R"({"type":["date","object"],"required":["k"]})", "{}", "the answer has no k"},
      {R"({"type":[]})", "5", ""},
      {R"({"enum":[1,2]})", "3", "the answer is not one of [1,2]"},
      {R"({"enum":[1,2]})", "1.0", "the answer is not one of [1,2]"},
      {R"({"enum":[{"a":[1]}, "x"]})", R"({"a":[1]})", ""},
      {R"({"enum":[{"a":[1]}]})", R"({"a":[1.0]})", R"(the answer is not one of [{"a":[1]}])"},
      {R"({"enum":"x","type":"boolean"})", "true", ""},
      {R"({"type":"string","required":["k"]})", R"("s")", ""},
      {R"({"required":["k"]})", "[1]", ""},
      {R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"b":1,"a":2})",
       "a is not string"},
      {"true", R"({"x":1})", ""},
      {"[1]", "5", ""},
  };
  for (const auto& c : cases) {
    const auto error = validate_json(json(c.value), json(c.schema), "");
    EXPECT_EQ(error.value_or(""), c.error) << c.schema << " " << c.value;
  }
  EXPECT_EQ(validate_json(json(R"({"x":1})"), json(R"({"additionalProperties":false})"), "reply"),
            "reply.x is not asked for");
  EXPECT_EQ(checked(R"(```json
{"name": "a"}
```)",
                    {Kind::schema, json(R"({"type":"object","required":["name"]})"), {}}),
            R"({"name":"a"})");
}

TEST(JsonModeCheck, DeepValuesAndSchemasAreWalkedWithoutRecursion) {
  // Built here rather than read, so deeper than any client JSON: the walk must not use the stack.
  constexpr int kDepth = 20000;
  Json value = Json::array();
  value.push_back(1);
  Json schema = Json::object();
  schema["items"]["type"] = "string";
  for (int i = 1; i < kDepth; ++i) {
    Json outer_value = Json::array();
    outer_value.push_back(std::move(value));
    value = std::move(outer_value);
    Json outer_schema = Json::object();
    outer_schema["items"] = std::move(schema);
    schema = std::move(outer_schema);
  }
  std::string path;
  for (int i = 0; i < kDepth; ++i) path += "[0]";
  EXPECT_EQ(validate_json(value, schema, ""), path + " is not string");
}

// ----- The attempts -----

Answer<JsonAnswer> run_json(DialectBackend& backend, Conversation conversation, JsonAsk ask,
                            const Request& request = {}) {
  return test_support::run_to_value(answer_with_json(backend, std::move(conversation),
                                                     v1::AskRequest{}, std::move(ask), request));
}

TEST(JsonModeAttempts, ASecondAttemptHearsWhatWasWrong) {
  DialectBackend backend;
  ScriptedAnswer second = text_answer("Sorry! ```json\n{\"b\": 1, \"a\": 2}\n```", 9);
  second.ttft_ms = 42.0f;
  backend.answers = {text_answer("I cannot."), second};
  Conversation conversation{chat_message("system", "You help."), chat_message("user", "give json")};
  Request request;
  request.usage = std::make_shared<UsageTicket>(
      UsageTicket{"/json-mode-test/attempts", "json-mode-test", 0, 0});
  take_usage_stats();
  auto result = run_json(backend, conversation, {Kind::object, {}, {}}, request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, R"({"a":2,"b":1})");
  EXPECT_EQ(result->prompt_tokens, 10u);
  EXPECT_EQ(result->generated_tokens, 3u + 9u);
  EXPECT_EQ(result->last.ttft_ms, 42.0f);

  ASSERT_EQ(backend.asks.size(), 2u);
  const std::string system =
      "Answer with one JSON object and nothing else: no words before or after it, no code "
      "fence.\n\nYou help.";
  EXPECT_EQ(backend.asks[0].messages,
            (Conversation{chat_message("system", system), chat_message("user", "give json")}));
  EXPECT_EQ(backend.asks[1].messages,
            (Conversation{
                chat_message("system", system), chat_message("user", "give json"),
                chat_message("assistant", "I cannot."),
                chat_message("user",
                             "That does not hold: the answer is not JSON. Answer again with the "
                             "JSON alone.")}));
  // Both attempts were counted for the request.
  std::uint64_t counted = 0;
  for (const auto& s : take_usage_stats())
    if (s.endpoint == "/json-mode-test/attempts") counted += s.answers;
  EXPECT_EQ(counted, 2u);
}

TEST(JsonModeAttempts, TwoFailuresRefuseWithTheSecondReason) {
  DialectBackend backend;
  backend.answers = {text_answer("nothing"), text_answer(R"({"other":1})"),
                     text_answer(R"({"name":"x"})")};
  auto result = run_json(backend, {chat_message("user", "q")},
                         {Kind::schema, json(R"({"type":"object","required":["name"]})"), {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      (ApiError{"the model did not give the JSON asked for, twice (the answer has no name); try "
                "a larger model or a simpler schema",
                ApiErrorKind::failed_precondition}));
  ASSERT_EQ(backend.asks.size(), 2u);
  EXPECT_EQ(backend.asks[0].messages[0].role, "system");
  EXPECT_TRUE(backend.asks[0].messages[0].content.ends_with(
      "no code fence.\n{\"required\":[\"name\"],\"type\":\"object\"}"));
}

TEST(JsonModeAttempts, AskFailuresEndTheRequest) {
  ScriptedAnswer refused = text_answer("x");
  refused.error = ApiError{"over budget", ApiErrorKind::permission_denied};
  ScriptedAnswer unfinished = text_answer("{");
  unfinished.unfinished = true;
  struct Case {
    ScriptedAnswer second;
    ApiError error;
  } cases[] = {
      {refused, {"over budget", ApiErrorKind::permission_denied}},
      {unfinished, {std::string(kAnswerUnfinished), ApiErrorKind::internal}},
  };
  for (const auto& c : cases) {
    DialectBackend backend;
    backend.answers = {text_answer("not json"), c.second};
    auto result = run_json(backend, {chat_message("user", "q")}, {Kind::object, {}, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::api::json_mode_test
