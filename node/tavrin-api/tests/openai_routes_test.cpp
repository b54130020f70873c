// The OpenAI-style routes end to end through the model-serving router: the model list, the checks
// before a question is asked (body, model name, knowledge), the style applied to the question, and
// embeddings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "openai_test_backend.hpp"

namespace tavrin::api::testing {
namespace {

// Sends whole HTTP requests through the router to a scripted backend and checks both sides: the
// status and body the client gets, and the asks, searches and embedding calls the backend
// recorded. An empty record is the proof that a refusal came before the model was reached. The
// table tests build a new backend for each case, so their counts start from zero. Most bodies are
// compared as exact text with sorted keys, and the error helpers insert their message as it is, so
// a message that needs JSON escaping cannot go through them.
std::string error_body(std::string_view message, std::string_view type) {
  return R"({"error":{"code":null,"message":")" + std::string(message) +
         R"(","param":null,"type":")" + std::string(type) + R"("}})";
}
// A bare member without braces, so that tests can splice it into an object after other members;
// the commas and the braces are theirs to add.
const std::string kUserHi = R"("messages":[{"role":"user","content":"hi"}])";

TEST(OpenaiRoutes, ModelList) {
  auto backend = openai_backend();
  // No running model gives an empty list with status 200, where a question in the same state is
  // refused with 503.
  backend->running.reset();
  auto got = model_call(backend, model_request(http::verb::get, "/v1/models"));
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(got.body(), R"({"data":[],"object":"list"})");

  backend->running = "Model-A";
  // Names are compared without case or outer spaces. " model-a " therefore matches the running
  // Model-A, " FAST " repeats "fast" and is dropped, and a name equal to the model itself adds
  // nothing. "other" stands for a model that is not running and is not listed. Two of the possible
  // entries remain, the model first.
  backend->names_json =
      R"({"names":[{"name":"fast","model":" model-a "},{"name":" FAST ","model":"Model-A"},
    {"name":"Model-A","model":"Model-A"},{"name":"other","model":"Model-B"}]})";
  got = model_call(backend, model_request(http::verb::get, "/v1/models"));
  EXPECT_EQ(got.body(),
            R"({"data":[{"created":0,"id":"Model-A","object":"model","owned_by":"tavrin"},)"
            R"({"created":0,"id":"fast","object":"model","owned_by":"tavrin"}],"object":"list"})");
}

// Each dialect's chat route, with as many messages as the running model's context holds tokens
// and one more: the first is asked, the second refused in the dialect's own shape before any ask.
TEST(DialectRoutes, MoreMessagesThanTheContextHoldsAreRefused) {
  struct Case {
    const char* path;
    const char* before;  // the body up to its messages
    std::function<std::string(const Json&)>
        message;  // the refusal's sentence where the dialect puts it
  };
  const Case cases[] = {
      {"/v1/chat/completions", R"({"model":"Model-A",)",
       [](const Json& b) {
         // A wrong error type gives an empty sentence, which cannot equal the expected one, so the
         // single comparison in the loop checks type and message together.
         return b.at("error").at("type") == "invalid_request_error"
                    ? b.at("error").at("message").get<std::string>()
                    : "";
       }},
      {"/v1/messages", R"({"max_tokens":5,)",
       [](const Json& b) {
         return b.at("type") == "error" && b.at("error").at("type") == "invalid_request_error"
                    ? b.at("error").at("message").get<std::string>()
                    : "";
       }},
      {"/api/chat", R"({"model":"Model-A","stream":false,)",
       [](const Json& b) { return b.at("error").get<std::string>(); }},
  };
  // Puts the messages after the case's opening members, so each "before" must end in a comma. With
  // two messages the list reads {..},{..}, and the closing brace ends the object opened in
  // "before".
  auto body_of = [](const Case& c, int messages) {
    std::string list;
    for (int i = 0; i < messages; ++i)
      list += std::string(i ? "," : "") + R"({"role":"user","content":"hi"})";
    return std::string(c.before) + R"("messages":[)" + list + "]}";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // One backend serves all the requests of a case, so the asks add up across them.
    auto backend = std::make_shared<DialectBackend>();
    backend->context = 3;
    // Three messages for a context of 3 tokens is the limit itself and still passes; only the
    // fourth is too many.
    auto fits = model_call(backend, model_request(http::verb::post, c.path, body_of(c, 3)));
    EXPECT_EQ(fits.response.status, 200u) << fits.body();
    EXPECT_EQ(backend->asks.size(), 1u);

    auto over = model_call(backend, model_request(http::verb::post, c.path, body_of(c, 4)));
    EXPECT_EQ(over.response.status, 400u);
    EXPECT_EQ(c.message(Json::parse(over.body())),
              "the request holds 4 messages, more than the model's context of 3 tokens can hold");
    EXPECT_EQ(backend->asks.size(), 1u) << "the refused request asked nothing";

    // A plan that says no context: the fixed bound alone applies.
    backend->context = 0;
    EXPECT_EQ(
        model_call(backend, model_request(http::verb::post, c.path, body_of(c, 4))).response.status,
        200u);
  }
}

TEST(OpenaiRoutes, RefusalsBeforeAnything) {
  struct Case {
    const char* path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The cases fail at different depths. "{" does not parse at all, while 42 and [1] are valid JSON
  // and fail later, for want of messages or a prompt. The last four have a good question and fail
  // on an option, so a fault in the format or the tools is also found before any ask. An unknown
  // format type is refused for text completions too.
  const std::vector<Case> cases{
      {"/v1/chat/completions", "{", 400,
       error_body("the body is not JSON", "invalid_request_error")},
      {"/v1/chat/completions", "42", 400,
       error_body("messages is required", "invalid_request_error")},
      {"/v1/completions", "[1]", 400, error_body("prompt is required", "invalid_request_error")},
      {"/v1/completions", R"({"prompt":"x","response_format":{"type":"xml"}})", 400,
       error_body("response_format is text, json_object or json_schema", "invalid_request_error")},
      {"/v1/chat/completions", "{" + kUserHi + R"(,"response_format":{"type":"json_schema"}})", 400,
       error_body("json_schema needs its schema", "invalid_request_error")},
      {"/v1/chat/completions", "{" + kUserHi + R"(,"tools":[{"function":null}]})", 400,
       error_body("a tool has no name", "invalid_request_error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto backend = openai_backend();
    auto got = openai_post(backend, c.path, c.body);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.body(), c.answer);
    EXPECT_TRUE(backend->asks.empty());
  }
}

TEST(OpenaiRoutes, ModelNameCheck) {
  // With "unknown" set to "refuse", a name that is neither the running model nor in this list is
  // turned away.
  const std::string names =
      R"({"unknown":"refuse","names":[{"name":"Fast","model":"Model-A"},{"name":"big","model":"Model-B"}]})";
  struct Case {
    // Raw JSON spliced into the body, so the inner quotes belong to the value: one case sends an
    // empty text and another the number 7.
    std::string model;
    unsigned status;
    std::string answer;  // empty: answered
  };
  // An empty name or one that is not text counts as no name, and the running model answers. Others
  // are matched without case or outer spaces. An unknown name gives 404 and is quoted trimmed; a
  // known name whose model is not running gives 503 and is quoted as the list spells it, so "BIG"
  // is answered as `big`.
  const std::vector<Case> cases{
      {R"("")", 200, ""},
      {R"(7)", 200, ""},
      {R"("  fAST ")", 200, ""},
      {R"(" model-a")", 200, ""},
      {R"(" nope ")", 404,
       R"({"error":{"code":"model_not_found","message":"the model `nope` does not exist on this server","param":"model","type":"invalid_request_error"}})"},
      {R"("BIG")", 503,
       error_body("the model `big` stands for (Model-B) is not running in the cluster now",
                  "service_unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto backend = openai_backend();
    backend->names_json = names;
    auto got = openai_post(backend, "/v1/chat/completions",
                           R"({"model":)" + c.model + "," + kUserHi + "}");
    EXPECT_EQ(got.response.status, c.status);
    if (c.answer.empty()) {
      EXPECT_EQ(backend->asks.size(), 1u);
      // The answer names the running model, not the name asked for.
      EXPECT_NE(got.body().find(R"("model":"Model-A")"), std::string::npos);
    } else {
      EXPECT_EQ(got.body(), c.answer);
      EXPECT_TRUE(backend->asks.empty());
    }
  }
  auto backend = openai_backend();
  // Without a running model even a request that names none is refused.
  backend->running.reset();
  auto got = openai_post(backend, "/v1/completions", R"({"prompt":"x"})");
  EXPECT_EQ(got.response.status, 503u);
  EXPECT_EQ(got.body(), error_body("no model runs in the cluster", "service_unavailable"));
}

TEST(OpenaiRoutes, StyleOfTheRunningModelShapesTheQuestion) {
  auto backend = openai_backend();
  // Each of the three requests below meets this style differently, and their asks are recorded in
  // the order they are sent.
  backend->style_json =
      R"({"temperature":0.25,"max_tokens":100,"stop":["END"],"instruction":"Be kind."})";
  // max_tokens 0 counts as not given and takes the style's 100, and the absent temperature takes
  // 0.25.
  openai_post(
      backend, "/v1/chat/completions",
      R"({"max_tokens":0,"stop":"X","tavrin_paths":2,"seed":9,"messages":[{"role":"developer","content":"Terse."},{"role":"user","content":"hi"}]})");
  // 500 is above the style's 100, so the style works as a ceiling and not only as a default.
  openai_post(
      backend, "/v1/chat/completions",
      R"({"temperature":null,"max_tokens":500,"options":{"temperature":null},)" + kUserHi + "}");
  openai_post(backend, "/v1/completions", R"({"temperature":0.75,"max_tokens":20,"prompt":"p"})");
  ASSERT_EQ(backend->asks.size(), 3u);
  // The style is looked up by the running model's name, though the request named no model.
  EXPECT_EQ(backend->styles_asked.front(), "Model-A");

  const auto& first = backend->asks[0];
  EXPECT_FLOAT_EQ(first.temperature, 0.25f);
  EXPECT_EQ(first.max_tokens, 100u);
  // The request's own stop texts come first and the style's are added after them.
  EXPECT_EQ(first.stop, (std::vector<std::string>{"X", "END"}));
  EXPECT_EQ(first.paths, 2u);
  EXPECT_EQ(first.seed, 9u);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].role, "system");
  // The instruction goes in front of the conversation's own system text, parted by a blank line,
  // so there is still one system message.
  EXPECT_EQ(first.messages[0].content, "Be kind.\n\nTerse.");
  EXPECT_TRUE(first.api_key.empty());

  // A temperature at /options/temperature counts as given, even when null.
  EXPECT_FLOAT_EQ(backend->asks[1].temperature, 0.0f);
  EXPECT_EQ(backend->asks[1].max_tokens, 100u);
  // This conversation had no system message, so the instruction becomes a new one at the front.
  EXPECT_EQ(backend->asks[1].messages[0].content, "Be kind.");

  // A text completion keeps its own temperature and has no messages for the instruction.
  EXPECT_FLOAT_EQ(backend->asks[2].temperature, 0.75f);
  // 20 is below the style's 100 and is kept.
  EXPECT_EQ(backend->asks[2].max_tokens, 20u);
  EXPECT_TRUE(backend->asks[2].messages.empty());
}

TEST(OpenaiRoutes, StyledLimitDecidesTheFinishReason) {
  auto backend = openai_backend();
  // The request sets no limit of its own. The scripted answer uses 3 tokens, which reaches the
  // style's 3, so the finish reason has to be judged against the limit after styling.
  backend->style_json = R"({"max_tokens":3})";
  backend->answers.push_back(text_answer("abc", 3));
  auto got = openai_post(backend, "/v1/chat/completions", "{" + kUserHi + "}");
  EXPECT_NE(got.body().find(R"("finish_reason":"length")"), std::string::npos);
}

TEST(OpenaiRoutes, KnowledgeSourcesLeadTheConversation) {
  auto backend = openai_backend();
  // Of these four hits the list and the broken text are dropped, since neither is a JSON object.
  // Numbering follows the dropping, so the dogs become source 2 and not 4. Their missing file and
  // page are kept as gaps.
  backend->knowledge["notes"] = {R"({"file":"a.md","page":2,"text":"Cats sleep."})", "[1,2]",
                                 "not json", R"({"text":"Dogs bark."})"};
  // A set that exists without hits is not the same as a missing one, which is refused.
  backend->knowledge["empty"] = {};
  auto got = openai_post(
      backend, "/v1/chat/completions",
      R"({"tavrin_knowledge":"notes","messages":[{"role":"system","content":"S"},{"role":"user","content":"cats?"}]})");
  ASSERT_EQ(got.response.status, 200u);
  // The set is searched with the last user text, not with the whole conversation.
  EXPECT_EQ(backend->searches.at(0), (std::pair<std::string, std::string>{"notes", "cats?"}));
  const auto& messages = backend->asks.at(0).messages;
  // The sources form a system message of their own ahead of "S", where a style's instruction would
  // be merged into it.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_TRUE(messages[0].content.starts_with("Answer from the sources below alone"));
  EXPECT_TRUE(messages[0].content.ends_with(
      "Sources:\n[1] a.md, page 2:\nCats sleep.\n\n[2] , page null:\nDogs bark."));
  EXPECT_EQ(messages[1].content, "S");
  // The client gets the same two sources in the same order, so the numbers in an answer can be
  // matched to them. Members that a hit lacks are sent as null.
  EXPECT_NE(got.body().find(R"("tavrin_sources":[{"file":"a.md","page":2,"text":"Cats sleep."},)"
                            R"({"file":null,"page":null,"text":"Dogs bark."}])"),
            std::string::npos);

  // Sources go in the stream's first event only.
  got = openai_post(
      backend, "/v1/chat/completions",
      R"({"stream":true,"tavrin_knowledge":"notes","messages":[{"role":"user","content":"cats?"}]})");
  ASSERT_GE(got.chunks.size(), 2u);
  EXPECT_NE(got.chunks[0].find("tavrin_sources"), std::string::npos);
  for (std::size_t i = 1; i < got.chunks.size(); ++i)
    EXPECT_EQ(got.chunks[i].find("tavrin_sources"), std::string::npos);

  // A set without hits changes nothing; no sources member at all.
  got =
      openai_post(backend, "/v1/chat/completions",
                  R"({"tavrin_knowledge":"empty","messages":[{"role":"user","content":"cats?"}]})");
  EXPECT_EQ(got.body().find("tavrin_sources"), std::string::npos);
  // The ask holds the user's message alone, without an instruction about sources.
  EXPECT_EQ(backend->asks.back().messages.size(), 1u);
}

TEST(OpenaiRoutes, MissingKnowledgeSet) {
  auto backend = openai_backend();
  auto got =
      openai_post(backend, "/v1/chat/completions",
                  R"({"tavrin_knowledge":"Nope ","messages":[{"role":"user","content":"cats?"}]})");
  EXPECT_EQ(got.response.status, 400u);
  EXPECT_EQ(got.body(),
            error_body("no knowledge set Nope  on this device", "invalid_request_error"));
  EXPECT_TRUE(backend->asks.empty());
  // A blank question searches nothing, so a missing set is not refused.
  got = openai_post(backend, "/v1/chat/completions",
                    R"({"tavrin_knowledge":"Nope","messages":[{"role":"user","content":"  "}]})");
  EXPECT_EQ(got.response.status, 200u);
  // The one search is the refused request's; the blank question added none.
  EXPECT_EQ(backend->searches.size(), 1u);
}

TEST(OpenaiRoutes, TextCompletionIgnoresAJsonFormat) {
  auto backend = openai_backend();
  backend->answers.push_back(text_answer("not json at all"));
  auto got = openai_post(
      backend, "/v1/completions",
      R"({"prompt":"x","response_format":{"type":"json_object"},"tavrin_knowledge":"gone",)" +
          kUserHi + "}");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_NE(got.body().find(R"("text":"not json at all")"), std::string::npos);
  // A single ask shows that the answer was not tried again for failing to be JSON.
  EXPECT_EQ(backend->asks.size(), 1u);
  // Knowledge is the chat's only.
  EXPECT_TRUE(backend->searches.empty());
  EXPECT_TRUE(backend->asks[0].messages.empty());
}

// ----- Embeddings -----

std::string embedding_error(std::string_view message) {
  // Errors of the embeddings route carry only a message and a type, without the code and param
  // members that error_body writes.
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"invalid_request_error"}})";
}

TEST(OpenaiEmbeddings, Refusals) {
  std::string many = R"({"input":[)";
  // 513 texts is one over the limit of 512; the next test sends exactly 512.
  for (int i = 0; i < 513; ++i) many += std::string(i ? "," : "") + R"("t")";
  many += "]}";
  const std::string input = "input is a text or a list of 1 to 512 texts";
  // A list holding only numbers has no text in it and is refused like an empty one. The bodies
  // ["input"] and "input" are valid JSON that contain the word but are no objects, so they must
  // not pass for having the member.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nope", "the body is not JSON"},
      {R"({"model":"m"})", input},
      {R"({"input":null})", input},
      {R"({"input":5})", input},
      {R"({"input":[]})", input},
      {R"({"input":[1,2,3]})", input},
      {R"(["input"])", input},
      {R"("input")", input},
      {many, input},
      {R"({"input":"x","encoding_format":"int8"})", "encoding_format is float or base64"},
      {R"({"input":"x","encoding_format":1})", "encoding_format is float or base64"},
  };
  for (const auto& [body, message] : cases) {
    // Only the start of the body is shown, because the one with 513 texts would flood the output.
    SCOPED_TRACE(body.substr(0, 40));
    auto backend = openai_backend();
    auto got = openai_post(backend, "/v1/embeddings", body);
    EXPECT_EQ(got.response.status, 400u);
    EXPECT_EQ(header_of(got.response, "content-type"), "application/json");
    EXPECT_EQ(got.body(), embedding_error(message));
    EXPECT_TRUE(backend->embedding_calls.empty());
  }
}

TEST(OpenaiEmbeddings, AnswerNumbersAndTexts) {
  auto backend = openai_backend();
  // The vectors differ in length and hold values JSON has no number for; both NaN and infinity
  // must come out as null. 0.1f is printed as the double it widens to, 0.10000000149011612.
  backend->embedded = Embedded{
      "nomic-v2", {{1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN()}, {-2.5f, INFINITY}}, 7};
  // A model that is not text is passed on as an empty name. In a mixed list the number is skipped
  // and the empty text is kept, unlike in a stop list.
  auto got = openai_post(backend, "/v1/embeddings", R"({"model":3,"input":["a",1,""]})");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(
      got.body(),
      R"({"data":[{"embedding":[1.0,0.10000000149011612,null],"index":0,"object":"embedding"},)"
      R"({"embedding":[-2.5,null],"index":1,"object":"embedding"}],"model":"nomic-v2","object":"list",)"
      R"("usage":{"prompt_tokens":7,"total_tokens":7}})");
  ASSERT_EQ(backend->embedding_calls.size(), 1u);
  EXPECT_EQ(backend->embedding_calls[0].first, "");
  EXPECT_EQ(backend->embedding_calls[0].second, (std::vector<std::string>{"a", ""}));

  // The scripted answer stays the same two vectors whatever is sent, so from here on only the
  // recorded call is looked at.
  std::string most = R"({"model":"m","input":[)";
  for (int i = 0; i < 512; ++i) most += std::string(i ? "," : "") + R"("t")";
  most += "]}";
  got = openai_post(backend, "/v1/embeddings", most);
  EXPECT_EQ(backend->embedding_calls.back().first, "m");
  EXPECT_EQ(backend->embedding_calls.back().second.size(), 512u);
  got = openai_post(backend, "/v1/embeddings", R"({"input":""})");
  EXPECT_EQ(backend->embedding_calls.back().second, (std::vector<std::string>{""}));
}

// The official clients ask for base64 unless told otherwise and decode it as little-endian floats.
TEST(OpenaiEmbeddings, EncodingFormats) {
  auto backend = openai_backend();
  backend->embedded = Embedded{"nomic-v2", {{1.0f, 0.1f}, {-2.5f, INFINITY}}, 3};
  auto got =
      openai_post(backend, "/v1/embeddings", R"({"input":["a","b"],"encoding_format":"base64"})");
  EXPECT_EQ(got.response.status, 200u);
  // Two floats are 8 bytes, which base64 writes as 12 characters ending in one "=". The raw bits
  // are sent, so infinity survives here, where the list of numbers has null.
  EXPECT_EQ(
      got.body(),
      R"({"data":[{"embedding":"AACAP83MzD0=","index":0,"object":"embedding"},)"
      R"({"embedding":"AAAgwAAAgH8=","index":1,"object":"embedding"}],"model":"nomic-v2","object":"list",)"
      R"("usage":{"prompt_tokens":3,"total_tokens":3}})");
  // A null format counts as not given, and without a format the numbers are sent.
  for (const char* format : {R"("float")", "null"}) {
    got = openai_post(backend, "/v1/embeddings",
                      std::string(R"({"input":["a","b"],"encoding_format":)") + format + "}");
    EXPECT_NE(got.body().find(R"("embedding":[1.0,0.10000000149011612])"), std::string::npos)
        << format;
  }
}

TEST(OpenaiEmbeddings, NodeRefusalReachesTheClientUnchanged) {
  auto backend = openai_backend();
  backend->embedded =
      std::unexpected(ApiError{"this device holds no embedding model", ApiErrorKind::unavailable});
  auto got = openai_post(backend, "/v1/embeddings", R"({"input":"x"})");
  // The backend's error is of the unavailable kind, yet this route answers 400; the chat route
  // turns the same kind into 503.
  EXPECT_EQ(got.response.status, 400u);
  EXPECT_EQ(got.body(), embedding_error("this device holds no embedding model"));
}

}  // namespace
}  // namespace tavrin::api::testing
