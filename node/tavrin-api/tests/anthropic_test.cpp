// The Anthropic-style route: reading Messages bodies, the error form, the events byte for byte, the
// whole and streamed answers, and the tool loop's answers, through the whole model-serving router.
#include <gtest/gtest.h>

#include <cctype>

#include "dialect_backend.hpp"
#include "tavrin/api/dialects/anthropic.hpp"

namespace tavrin::api::anthropic_test {
namespace {

using testing::DialectBackend;
using testing::ScriptedAnswer;
using testing::text_answer;

// A body that does not parse marks the test as failed but does not stop it: the caller goes on
// with a null Json, because dereferencing the empty result would be undefined.
Json parse(std::string_view text) {
  auto j = parse_client_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Lower-case letters only, as the ids are written. The cast is needed because isdigit is undefined
// for a negative char, and a byte above 0x7f is one where char is signed.
bool is_hex(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
}

// The id that follows `prefix` at `at`: the prefix and its lower-case hexadecimal digits.
std::string id_at(const std::string& text, std::size_t at, std::string_view prefix) {
  // The scan ends at the first character that is no hexadecimal digit, such as the quote that
  // closes the id in JSON. With no digit after the prefix the result is the prefix alone.
  std::size_t end = at + prefix.size();
  while (end < text.size() && is_hex(text[end])) ++end;
  return text.substr(at, end - at);
}

// An id of the prefix, the clock's seconds and `counter_digits` more digits.
bool is_id(const std::string& text, std::string_view prefix, std::size_t counter_digits) {
  // id_at gives back the whole text only when nothing but digits follows the prefix. The strict
  // comparison leaves at least one digit for the seconds: "msg_00000" has 9 characters, more than
  // 4 + 4, and passes with a counter of 4 digits, while "msg_0000" does not.
  return text.starts_with(prefix) && id_at(text, 0, prefix) == text &&
         text.size() > prefix.size() + counter_digits;
}

// The message ids hold the clock: they read "msg_ID" here.
std::string without_ids(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t at; (at = text.find("msg_", i)) != std::string::npos;) {
    out += text.substr(i, at - i) + "msg_ID";
    i = at + id_at(text, at, "msg_").size();
  }
  return out + text.substr(i);
}

// Each Route makes its own backend, so scripted answers and recorded asks do not pass from one
// test to another. A test first sets the backend's fields, then posts, then reads what the backend
// was asked.
struct Route {
  std::shared_ptr<DialectBackend> backend = std::make_shared<DialectBackend>();
  testing::Answered post(std::string body) const {
    return testing::model_call(
        backend, testing::model_request(http::verb::post, "/v1/messages", std::move(body)));
  }
};

// The error body the route tests expect. It is built from Json so that quotes in a message are
// escaped; the error test below compares it with a literal once, which keeps a mistake in this
// helper from hiding one in the route.
std::string error_body(std::string_view type, std::string_view message) {
  return compact(Json{{"error", Json{{"message", message}, {"type", type}}}, {"type", "error"}});
}

// The plainest body the route accepts: no model, no stream, no tools. Tests send it when only the
// backend's behaviour matters.
constexpr std::string_view kHello =
    R"({"max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";

// ----- Reading bodies -----

TEST(AnthropicRequest, RefusesBadBodiesWithTheFirstFault) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The order of the checks is part of what is tested. The bodies with a bad max_tokens also have
  // a message without content, yet max_tokens is named. The value 4294967296, one more than 32
  // bits hold, is refused for its range only once the messages are there and not empty: with an
  // empty list, "messages is empty" comes first.
  const Case cases[] = {
      {R"([1])", "max_tokens is required"},
      {R"("text")", "max_tokens is required"},
      {R"({"max_tokens":5.0,"messages":[{"role":"user"}]})", "max_tokens is required"},
      {R"({"max_tokens":-1,"messages":[{"role":"user"}]})", "max_tokens is required"},
      {R"({"max_tokens":"5","messages":[{"role":"user"}]})", "max_tokens is required"},
      {R"({"max_tokens":5})", "messages is required"},
      {R"({"max_tokens":5,"messages":{}})", "messages is required"},
      {R"({"max_tokens":4294967296,"messages":[]})", "messages is empty"},
      {R"({"max_tokens":4294967296,"messages":[{"role":"user","content":"x"}]})",
       "max_tokens is out of range"},
      {R"({"max_tokens":5,"system":null,"messages":[{"role":"user","content":"x"}]})",
       "content is not text"},
      {R"({"max_tokens":5,"messages":[{"role":"user"}]})", "content is not text"},
      {R"({"max_tokens":5,"messages":[{"role":"user","content":7}]})", "content is not text"},
      {R"({"max_tokens":5,"messages":["hi"]})", "a message has no role"},
      {R"({"max_tokens":5,"messages":[{"role":1,"content":"x"}]})", "a message has no role"},
      {R"({"max_tokens":5,"messages":[{"role":"system","content":"x"}]})",
       "a message's role is user or assistant, not system"},
      {R"({"max_tokens":5,"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       "image content is not supported; text only"},
      {R"({"max_tokens":5,"messages":[{"role":"user","content":[{"text":"a"}]}]})",
       "a content block has no type"},
      {R"({"max_tokens":5,"messages":[{"role":"user","content":[{"type":"tool_result","content":[3]}]}]})",
       "a content block has no type"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_messages_request(parse(c.body));
    // An ASSERT, since error() may not be read from a result that holds a value; the body in the
    // output tells which case it was.
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error(), c.message) << c.body;
  }
}

// One body with every field in an awkward but accepted form, so that a change in what is dropped,
// joined or defaulted shows here.
TEST(AnthropicRequest, BuildsTheQuestion) {
  auto parsed = parse_messages_request(parse(R"({
    "max_tokens": 0, "temperature": 0.5, "stop_sequences": ["", "END", 3], "seed": 9,
    "system": [{"type":"text","text":"a"},{"type":"text","text":"b"}],
    "messages": [{"role":"user","content":"hi"},{"role":"assistant","content":[]}]})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Zero is a limit like another when the body is read; what is refused is a missing, negative or
  // non-integer one.
  EXPECT_EQ(parsed->max_tokens, 0u);
  EXPECT_FLOAT_EQ(parsed->temperature, 0.5f);
  // The empty string and the number are left out of the list without an error. An empty stop
  // string would match at the very start of an answer.
  EXPECT_EQ(parsed->stop, (std::vector<std::string>{"END"}));
  // The body's seed of 9 is not taken over: the question keeps 0. The prompt stays empty too,
  // because the conversation travels in `messages`.
  EXPECT_EQ(parsed->seed, 0u);
  EXPECT_EQ(parsed->prompt, "");
  // Two messages in the body become three: the system text is not a message there, but goes first
  // in the list. Its two blocks are joined with nothing between them, and the assistant's empty
  // block list gives an empty text, not a missing message.
  ASSERT_EQ(parsed->messages.size(), 3u);
  EXPECT_EQ(parsed->messages[0], chat_message("system", "ab"));
  EXPECT_EQ(parsed->messages[1], chat_message("user", "hi"));
  EXPECT_EQ(parsed->messages[2], chat_message("assistant", ""));

  // An empty system text adds no message; a temperature that is no number is 0.
  parsed = parse_messages_request(parse(
      R"({"max_tokens":1,"system":"","temperature":"hot","stop_sequences":"X","messages":[{"role":"user","content":"q"}]})"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->messages, (std::vector{chat_message("user", "q")}));
  EXPECT_EQ(parsed->temperature, 0.0f);
  // A bare string is taken as a list of one.
  EXPECT_EQ(parsed->stop, (std::vector<std::string>{"X"}));
}

// How a message's content becomes the one text the model reads: text blocks are joined as they
// stand, while tool calls and tool results are wrapped in tags.
TEST(AnthropicRequest, FlattensContentBlocks) {
  struct Case {
    const char* content;
    std::string text;
  };
  // A tag block is set off by a newline only when text stands before it: "x" and a result give
  // "x\n<tool_response>", a result alone starts with the tag. "error: " is added for a true
  // is_error, not for the string "yes". In a tool_use block the id is dropped, the keys are
  // sorted, a name that is no string becomes empty and a missing input becomes {}.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":5}])", "ab"},
      {R"([{"type":"text","text":"x"},{"type":"tool_result","content":"42"}])",
       "x\n<tool_response>\n42\n</tool_response>"},
      {R"([{"type":"tool_result","content":"42","is_error":true}])",
       "<tool_response>\nerror: 42\n</tool_response>"},
      {R"([{"type":"tool_result","content":[{"type":"text","text":"4"},{"type":"text","text":"2"}],"is_error":"yes"}])",
       "<tool_response>\n42\n</tool_response>"},
      {R"([{"type":"tool_result"}])", "<tool_response>\n\n</tool_response>"},
      {R"([{"type":"text","text":"I look."},{"type":"tool_use","id":"toolu_1","name":"get","input":{"b":1,"a":[2]}}])",
       "I look.\n<tool_call>\n{\"arguments\":{\"a\":[2],\"b\":1},\"name\":\"get\"}\n</tool_call>"},
      {R"([{"type":"tool_use","name":3}])",
       "<tool_call>\n{\"arguments\":{},\"name\":\"\"}\n</tool_call>"},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto text = content_to_text(parse(c.content));
    ASSERT_TRUE(text.has_value()) << c.content << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.content;
  }
  // The last one is a valid block outside an array: a single block is not taken for a list of one.
  for (const char* refused : {"null", "1", "true", R"({"type":"text","text":"a"})"}) {
    auto text = content_to_text(parse(refused));
    ASSERT_FALSE(text.has_value()) << refused;
    EXPECT_EQ(text.error(), "content is not text");
  }
}

TEST(AnthropicRequest, MessageIdsCountInTheirLastFourDigits) {
  // The seconds are written without padding, the counter with four digits: 0 and 0 give "0" and
  // "0000", hence five zeros.
  EXPECT_EQ(format_message_id(0, 0), "msg_00000");
  EXPECT_EQ(format_message_id(0x65a1b2c3, 0x1234), "msg_65a1b2c31234");
  // The counter keeps its low 16 bits: 0x10007 is written 0007, so the id repeats within one
  // second after 65536 messages.
  EXPECT_EQ(format_message_id(0x65a1b2c3, 0x10000 + 7), format_message_id(0x65a1b2c3, 7));
  const std::string a = message_id();
  const std::string b = message_id();
  ASSERT_TRUE(is_id(a, "msg_", 4)) << a;
  // Two ids made one after the other can share the second, so it is the counter that has to tell
  // them apart.
  EXPECT_NE(a.substr(a.size() - 4), b.substr(b.size() - 4));
}

// ----- Events and errors, byte for byte -----

TEST(AnthropicEvents, AreWrittenByteForByte) {
  // The arguments are an object here; the events below show the two ways they are written.
  ToolCall call{"toolu_65a1b2c3000001", "get", Json{{"a", 1}}};
  // Clients parse these frames, so the whole text is compared: the event's name, one data line
  // with sorted keys, and the empty line that ends the event. A tool_use block starts with an
  // empty input; its arguments follow in a delta as a string of JSON, which is why their quotes
  // are escaped twice in the expected text.
  const std::pair<std::string, std::string> cases[] = {
      {message_start_event("msg_1", "Model-A", 7),
       "event: message_start\ndata: "
       "{\"message\":{\"content\":[],\"id\":\"msg_1\",\"model\":\"Model-A\",\"role\":"
       "\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{"
       "\"input_tokens\":7,"
       "\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"},
      {text_block_start_event(0),
       "event: content_block_start\ndata: "
       "{\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":"
       "\"content_block_start\"}\n\n"},
      {tool_use_block_start_event(1, call),
       "event: content_block_start\ndata: "
       "{\"content_block\":{\"id\":\"toolu_65a1b2c3000001\",\"input\":{},\"name\":"
       "\"get\",\"type\":\"tool_use\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"},
      {text_delta_event(0, "He said \"hi\"\n"),
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"He said "
       "\\\"hi\\\"\\n\",\"type\":\"text_delta\"},"
       "\"index\":0,\"type\":\"content_block_delta\"}\n\n"},
      {input_json_delta_event(1, call.arguments),
       "event: content_block_delta\ndata: "
       "{\"delta\":{\"partial_json\":\"{\\\"a\\\":1}\",\"type\":\"input_json_delta\"},"
       "\"index\":1,\"type\":\"content_block_delta\"}\n\n"},
      {content_block_stop_event(2),
       "event: content_block_stop\ndata: {\"index\":2,\"type\":\"content_block_stop\"}\n\n"},
      {message_delta_event("end_turn", 12),
       "event: message_delta\ndata: "
       "{\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":"
       "\"message_delta\",\"usage\":{\"output_tokens\":12}}\n\n"},
      {message_stop_event(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {error_event({"the ring broke", ApiErrorKind::unavailable}),
       "event: error\ndata: {\"error\":{\"message\":\"the ring "
       "broke\",\"type\":\"overloaded_error\"},\"type\":"
       "\"error\"}\n\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AnthropicEvents, StreamStepsAndStopReasons) {
  // A step of the answer becomes the text of zero or more events. The second argument is the
  // request's max_tokens, needed only to name the stop reason at the end.
  v1::AskResponse piece;
  piece.set_piece("Hi");
  EXPECT_EQ(messages_stream_step(piece, 5), text_delta_event(0, "Hi"));

  v1::AskResponse done;
  done.set_done().generated_tokens = 5;
  // The done step closes the block and the message in one go. The answer counts as cut off when
  // the tokens generated reach the limit: 5 of 5 is "max_tokens", 5 of 6 is "end_turn".
  EXPECT_EQ(
      messages_stream_step(done, 5),
      content_block_stop_event(0) + message_delta_event("max_tokens", 5) + message_stop_event());
  EXPECT_EQ(
      messages_stream_step(done, 6),
      content_block_stop_event(0) + message_delta_event("end_turn", 5) + message_stop_event());

  // A place in the queue and a response with nothing set have no event in this dialect, so they
  // give an empty text and not an error.
  v1::AskResponse queued;
  queued.set_queued().ahead = 3;
  EXPECT_EQ(messages_stream_step(queued, 5), "");
  EXPECT_EQ(messages_stream_step(v1::AskResponse{}, 5), "");
  const ApiError error{"no", ApiErrorKind::permission_denied};
  EXPECT_EQ(messages_stream_step(std::unexpected(error), 5), error_event(error));

  // A tool call outranks the limit: 100 tokens against a limit of 5 still give "tool_use". Without
  // a call, 0 of 0 has reached its limit.
  EXPECT_EQ(stop_reason(true, 100, 5), "tool_use");
  EXPECT_EQ(stop_reason(false, 0, 0), "max_tokens");
}

TEST(AnthropicErrors, HaveTheStatusAndTypeOfTheirKind) {
  // The type does not follow from the status alone, nor the status from the type: two kinds share
  // 400 and invalid_request_error, while "api_error" goes with both 500 and 501.
  const std::tuple<ApiErrorKind, int, std::string_view> cases[] = {
      {ApiErrorKind::invalid_argument, 400, "invalid_request_error"},
      {ApiErrorKind::not_found, 404, "not_found_error"},
      {ApiErrorKind::failed_precondition, 400, "invalid_request_error"},
      {ApiErrorKind::permission_denied, 403, "permission_error"},
      {ApiErrorKind::unimplemented, 501, "api_error"},
      {ApiErrorKind::internal, 500, "api_error"},
      {ApiErrorKind::unavailable, 503, "overloaded_error"},
  };
  for (const auto& [kind, status, type] : cases) {
    const Response r = anthropic_error(ApiError{"why", kind});
    EXPECT_EQ(r.status, static_cast<unsigned>(status));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, error_body(type, "why"));
  }
  EXPECT_EQ(error_body("x", "m"), R"({"error":{"message":"m","type":"x"},"type":"error"})");
}

// ----- The route -----

TEST(AnthropicRoute, RefusesBeforeAskingAnything) {
  // One refusal: the body, the server's list of names, the running model if there is one, and the
  // answer expected.
  struct Case {
    std::string body;
    std::string names = "{}";
    std::optional<std::string> running = "Model-A";
    unsigned status;
    std::string type;
    std::string message;
  };
  // The 200 nested arrays sit inside the object, well past the 128 levels the message names. The
  // brackets are balanced, so depth is the only fault that keeps this from being JSON.
  const std::string deep =
      R"({"max_tokens":1,"messages":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string ok_body(kHello);
  // The model's name is looked up without regard to case and with the spaces around it removed: "
  // Nope " is reported as `Nope`, and "alias-x" finds "Alias-X", reported as the list spells it. A
  // known name whose model does not run is 503, as a later try may work; an unknown one is 404.
  const Case cases[] = {
      {"{", "{}", "Model-A", 400, "invalid_request_error", "the body is not JSON"},
      {deep, "{}", "Model-A", 400, "invalid_request_error",
       "the body nests arrays and objects more than 128 deep"},
      {R"({"messages":[]})", "{}", "Model-A", 400, "invalid_request_error",
       "max_tokens is required"},
      {ok_body, "{}", std::nullopt, 503, "overloaded_error", "no model runs in the cluster"},
      {R"({"model":" Nope ","max_tokens":1,"messages":[{"role":"user","content":"x"}]})",
       R"({"unknown":"refuse"})", "Model-A", 404, "not_found_error",
       "the model `Nope` does not exist on this server"},
      {R"({"model":"alias-x","max_tokens":1,"messages":[{"role":"user","content":"x"}]})",
       R"({"names":[{"name":"Alias-X","model":"Model-B"}]})", "Model-A", 503, "overloaded_error",
       "the model `Alias-X` stands for (Model-B) is not running in the cluster now"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],"tools":[{"name":"a"},{"description":"b"}]})",
       "{}", "Model-A", 400, "invalid_request_error", "a tool has no name"},
  };
  for (const auto& c : cases) {
    Route route;
    route.backend->names_json = c.names;
    route.backend->running = c.running;
    const auto got = route.post(c.body);
    EXPECT_EQ(got.response.status, c.status) << c.body;
    EXPECT_EQ(got.body(), error_body(c.type, c.message)) << c.body;
    EXPECT_EQ(got.response.header("content-type"), "application/json");
    // A refused request must cost no work: the backend has recorded no ask.
    EXPECT_TRUE(route.backend->asks.empty()) << c.body;
  }
}

TEST(AnthropicRoute, AnswersWholeWithTheRunningModelsName) {
  Route route;
  // Three spellings meet here: the body's Claude-X finds claude-x, which stands for model-a, and
  // the answer carries the running model's own spelling, Model-A.
  route.backend->names_json = R"({"names":[{"name":"claude-x","model":"model-a"}]})";
  ScriptedAnswer a;
  a.pieces = {"Hel", " lo "};
  a.queued = {2};
  a.prompt_tokens = 9;
  a.generated_tokens = 9;
  route.backend->answers.push_back(a);
  // The same script is used again for the second post, now without pieces and with 8 tokens
  // against the limit of 9.
  a.pieces.clear();
  a.generated_tokens = 8;
  route.backend->answers.push_back(a);

  // "stream" is the string "true", not the boolean, so the answer comes whole as JSON.
  const std::string body =
      R"({"model":"Claude-X","max_tokens":9,"stream":"true","messages":[{"role":"user","content":"hi"}]})";
  auto got = route.post(body);
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(got.response.header("content-type"), "application/json");
  // The pieces are joined as they came, the last space included, and the place in the queue leaves
  // no trace. With 9 tokens of 9 the stop reason is the limit.
  EXPECT_EQ(
      without_ids(got.body()),
      R"({"content":[{"text":"Hel lo ","type":"text"}],"id":"msg_ID","model":"Model-A","role":"assistant",)"
      R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":9,"output_tokens":9}})");

  // No piece at all: one empty text block; one token under the limit ends the turn.
  got = route.post(body);
  EXPECT_EQ(
      without_ids(got.body()),
      R"({"content":[{"text":"","type":"text"}],"id":"msg_ID","model":"Model-A","role":"assistant",)"
      R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":9,"output_tokens":8}})");

  ASSERT_EQ(route.backend->asks.size(), 2u);
  const v1::AskRequest& asked = route.backend->asks[0];
  EXPECT_EQ(asked.messages, (std::vector{chat_message("user", "hi")}));
  EXPECT_EQ(asked.max_tokens, 9u);
  // The fields of an ask that this dialect has no word for keep their defaults.
  EXPECT_EQ(asked.paths, 0u);
  EXPECT_FALSE(asked.reserve);
  EXPECT_EQ(route.backend->styles_asked.front(), "Model-A");
}

TEST(AnthropicRoute, WholeAnswerErrors) {
  Route route;
  // Both scripts have text before they go wrong. A whole answer is sent only once it is complete,
  // so that text is dropped and the status can still tell of the failure.
  ScriptedAnswer failed = text_answer("part");
  failed.error = ApiError{"the ring is full", ApiErrorKind::unavailable};
  route.backend->answers.push_back(failed);
  ScriptedAnswer unfinished = text_answer("part");
  unfinished.unfinished = true;
  route.backend->answers.push_back(unfinished);

  auto got = route.post(std::string(kHello));
  EXPECT_EQ(got.response.status, 503u);
  EXPECT_EQ(got.body(), error_body("overloaded_error", "the ring is full"));
  got = route.post(std::string(kHello));
  EXPECT_EQ(got.response.status, 500u);
  // An answer that just stops, with neither a done nor an error, must not pass for a short but
  // complete one.
  EXPECT_EQ(got.body(), error_body("api_error", "the answer ended before it was done"));
}

TEST(AnthropicRoute, AppliesTheModelsStyle) {
  Route route;
  // The style gives a temperature, a cap, stop strings and an instruction; the three posts show
  // which of them yield to the body and which are combined with it.
  route.backend->style_json =
      R"({"temperature":0.9,"max_tokens":4,"stop":["END"],"instruction":"Be brief."})";
  auto got = route.post(
      R"({"max_tokens":100,"system":"S","stop_sequences":["END","X"],"messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(got.response.status, 200u);
  // The default answer generates 3 tokens: under the style's cap of 4.
  EXPECT_NE(got.body().find(R"("stop_reason":"end_turn")"), std::string::npos);
  // A temperature given in any form, or among "options", is the body's own.
  route.post(R"({"max_tokens":2,"temperature":"hot","messages":[{"role":"user","content":"q"}]})");
  route.post(
      R"({"max_tokens":2,"options":{"temperature":null},"messages":[{"role":"user","content":"q"}]})");

  ASSERT_EQ(route.backend->asks.size(), 3u);
  const auto& first = route.backend->asks[0];
  EXPECT_FLOAT_EQ(first.temperature, 0.9f);
  // The smaller limit wins: 4 of the style against 100 of the body here, and 2 of the body against
  // 4 in the second ask.
  EXPECT_EQ(first.max_tokens, 4u);
  // The style's stop strings come first and the body's are added without repeating END.
  EXPECT_EQ(first.stop, (std::vector<std::string>{"END", "X"}));
  // The instruction goes before the body's own system text in the same message, with an empty line
  // between.
  EXPECT_EQ(first.messages.front(), chat_message("system", "Be brief.\n\nS"));
  // "hot" is no number and reads as 0, but it was given, so the style's 0.9 does not replace it.
  EXPECT_EQ(route.backend->asks[1].temperature, 0.0f);
  EXPECT_EQ(route.backend->asks[1].max_tokens, 2u);
  EXPECT_EQ(route.backend->asks[2].temperature, 0.0f);
}

TEST(AnthropicRoute, StreamsEventsAsPiecesCome) {
  Route route;
  ScriptedAnswer a;
  a.queued = {1};
  a.pieces = {"Hel", "lo"};
  a.prompt_tokens = 4;
  a.generated_tokens = 10;
  route.backend->answers.push_back(a);

  auto got =
      route.post(R"({"max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(got.response.header("content-type"), "text/event-stream");
  EXPECT_EQ(got.response.header("cache-control"), "no-cache");
  // without_ids puts this name into the answer, so the expected opening has to be built with it.
  const std::string id = "msg_ID";
  // The opening reports 0 input tokens although the script has 4: it goes out before the pieces,
  // and the counts come with the done step. The closing event then carries the 10 tokens
  // generated. The place in the queue writes nothing.
  EXPECT_EQ(without_ids(got.body()), message_start_event(id, "Model-A", 0) +
                                         text_block_start_event(0) + text_delta_event(0, "Hel") +
                                         text_delta_event(0, "lo") + content_block_stop_event(0) +
                                         message_delta_event("max_tokens", 10) +
                                         message_stop_event());
  // The opening comes first, then one chunk per piece.
  ASSERT_GE(got.chunks.size(), 3u);
  // Comparing single chunks shows that the pieces are passed on one by one; the joined body above
  // would look the same if they had been held back and sent together.
  EXPECT_EQ(got.chunks[1], text_delta_event(0, "Hel"));
  EXPECT_EQ(got.chunks[2], text_delta_event(0, "lo"));
  EXPECT_NE(got.body().find("msg_"), std::string::npos);
}

TEST(AnthropicRoute, StreamEndsAfterAnErrorOrAnUnfinishedAnswer) {
  Route route;
  ScriptedAnswer failed;
  failed.pieces = {"a", "b"};
  // The error comes after two pieces, when the status 200 has already gone out, so it can only be
  // told as an event in the stream.
  failed.error = ApiError{"the model stopped", ApiErrorKind::internal};
  route.backend->answers.push_back(failed);
  ScriptedAnswer unfinished;
  unfinished.pieces = {"a"};
  unfinished.unfinished = true;
  route.backend->answers.push_back(unfinished);

  const std::string body =
      R"({"max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string opening =
      message_start_event("msg_ID", "Model-A", 0) + text_block_start_event(0);
  auto got = route.post(body);
  EXPECT_EQ(got.response.status, 200u);
  // After the error event nothing follows, neither a content_block_stop nor a message_stop.
  EXPECT_EQ(without_ids(got.body()),
            opening + text_delta_event(0, "a") + text_delta_event(0, "b") +
                error_event({"the model stopped", ApiErrorKind::internal}));
  got = route.post(body);
  // A stream that ends without a done gets no closing events, so the client can tell it from a
  // finished one by the missing message_stop.
  EXPECT_EQ(without_ids(got.body()), opening + text_delta_event(0, "a"));
}

// Refused before its first step (a prompt longer than the context), a stream is not begun: the
// refusal has its status and error body.
TEST(AnthropicRoute, AStreamRefusedBeforeItsFirstStepHasTheRefusalsStatus) {
  Route route;
  // No pieces here, just the error, unlike the test above.
  ScriptedAnswer refused;
  refused.error = ApiError{"the question is 6008 tokens and the model's context 4096",
                           ApiErrorKind::invalid_argument};
  route.backend->answers.push_back(refused);
  auto got =
      route.post(R"({"max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got.response.status, 400u);
  EXPECT_EQ(got.body(),
            R"({"error":{"message":"the question is 6008 tokens and the model's context 4096",)"
            R"("type":"invalid_request_error"},"type":"error"})");
}

TEST(AnthropicRoute, AClientThatGoesAwayDropsTheAsk) {
  auto backend = std::make_shared<DialectBackend>();
  // The backend keeps the sending end of the answer in `held` and leaves it to the test to send
  // the steps and to see whether someone still receives them.
  backend->hold_answer = true;
  Router router = model_api_router(testing::ports_of(backend));
  Request request = testing::model_request(
      http::verb::post, "/v1/messages",
      R"({"max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  const Handler handler = router.match(http::verb::post, "/v1/messages").handler;
  // The lambda is a coroutine that captures by reference, and its captures live in the closure,
  // not in the coroutine. The closure lasts until the end of this full expression, and
  // run_to_value runs the coroutine to its end within it.
  const auto sent =
      test_support::run_to_value([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto pending = handler(std::move(request));
        std::optional<Response> response = co_await std::move(pending);
        // The first read gives the opening, before the test has sent any piece. It has to be taken
        // first, or the read below would get the opening and not the piece.
        auto opening = response->stream();
        co_await std::move(opening);
        v1::AskResponse piece;
        piece.set_piece("kept");
        const bool while_reading = backend->held->send(piece);
        auto next = response->stream();
        const std::optional<std::string> chunk = co_await std::move(next);
        EXPECT_EQ(chunk, text_delta_event(0, "kept"));
        // Destroying the response destroys its stream and with it the receiving end of the ask.
        // The next send then returns false, which is how the node's side learns to stop
        // generating.
        response.reset();  // the client went away
        const bool after = backend->held->send(piece);
        backend->held.reset();  // the node's side ends while the test's runtime still runs
        co_return std::pair{while_reading, after};
      }());
  EXPECT_TRUE(sent.first);
  EXPECT_FALSE(sent.second);
}

TEST(AnthropicRoute, CountsTheAnswerForTheRequest) {
  Route route;
  // The counts are shared by the whole process, and taking them empties them. This first call
  // throws away what other tests have left, so that the second holds this one request alone.
  take_usage_stats();
  route.post(std::string(kHello));
  const auto stats = take_usage_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].endpoint, "/v1/messages");
  EXPECT_EQ(stats[0].requests, 1u);
  EXPECT_EQ(stats[0].answers, 1u);
  // 5 and 3 are the token counts of the backend's default answer.
  EXPECT_EQ(stats[0].tokens_in, 5u);
  EXPECT_EQ(stats[0].tokens_out, 3u);
}

// ----- Tools -----

constexpr std::string_view kGetTool =
    R"([{"name":"get","description":"Gets.","input_schema":{"type":"object"}}])";

// `extra` goes in after the tools and has to begin with its own comma, as in `,"stream":true`;
// left empty, the body is complete as it is.
std::string tool_body(std::string_view tools, std::string_view extra = "") {
  return std::string(R"({"max_tokens":50,"messages":[{"role":"user","content":"hi"}],"tools":)") +
         std::string(tools) + std::string(extra) + "}";
}

// Four ways to have nothing to offer: tools that are no array, an empty array even with a choice
// of "any", a choice of "none", and a typed entry without a schema. In each the ask holds just the
// user's message, with no system text about tools.
TEST(AnthropicTools, NoToolsInPlayAsksPlainly) {
  for (const std::string& body :
       {tool_body("{}"), tool_body("[]", R"(,"tool_choice":{"type":"any"})"),
        tool_body(kGetTool, R"(,"tool_choice":{"type":"none"})"),
        tool_body(R"([{"type":"web_search_20250305","name":"web_search"}])")}) {
    Route route;
    const auto got = route.post(body);
    EXPECT_EQ(got.response.status, 200u) << body;
    ASSERT_EQ(route.backend->asks.size(), 1u);
    EXPECT_EQ(route.backend->asks[0].messages, (std::vector{chat_message("user", "hi")})) << body;
  }
}

TEST(AnthropicTools, AnswersCallsAsToolUseBlocks) {
  Route route;
  // The model gives its arguments as a string that holds JSON; the answer below must carry them as
  // an object.
  ScriptedAnswer a = text_answer(
      "Let me "
      "look.\n<tool_call>\n{\"name\":\"get\",\"arguments\":\"{\\\"a\\\":1}\"}\n</tool_call>");
  a.prompt_tokens = 20;
  a.generated_tokens = 7;
  route.backend->answers.push_back(a);
  auto got = route.post(tool_body(kGetTool));
  EXPECT_EQ(got.response.status, 200u);
  Json message = parse(got.body());
  // The call is the second block, after the text. Its id has the same form as a message's, but
  // with six counter digits.
  ASSERT_TRUE(is_id(message["content"][1]["id"].get<std::string>(), "toolu_", 6)) << got.body();
  // without_ids replaces message ids only, so the call's id is fixed by hand.
  message["content"][1]["id"] = "toolu_ID";
  // The newline between the text and the call is trimmed, and the stop reason is "tool_use" though
  // 7 tokens are far from the limit of 50.
  EXPECT_EQ(
      without_ids(compact(message)),
      R"({"content":[{"text":"Let me look.","type":"text"},{"id":"toolu_ID","input":{"a":1},"name":"get","type":"tool_use"}],)"
      R"("id":"msg_ID","model":"Model-A","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
      R"("usage":{"input_tokens":20,"output_tokens":7}})");
  // The tools were offered in a system text before the conversation.
  ASSERT_EQ(route.backend->asks.size(), 1u);
  EXPECT_EQ(route.backend->asks[0].messages.front().role, "system");
  EXPECT_NE(route.backend->asks[0].messages.front().content.find("\"name\":\"get\""),
            std::string::npos);
}

TEST(AnthropicTools, StreamsTheFinishedAnswerAsEventsAtOnce) {
  Route route;
  ScriptedAnswer a =
      text_answer("<tool_call>\n{\"name\":\"get\",\"arguments\":{\"a\":1}}\n</tool_call>");
  a.prompt_tokens = 20;
  a.generated_tokens = 7;
  route.backend->answers.push_back(a);
  auto got = route.post(tool_body(kGetTool, R"(,"stream":true)"));
  EXPECT_EQ(got.response.status, 200u);
  EXPECT_EQ(got.response.header("content-type"), "text/event-stream");
  EXPECT_EQ(got.response.header("cache-control"), "no-cache");
  const std::string body = without_ids(got.body());
  // The id changes with each run, so it is cut out of the answer and put into the expected events.
  const std::size_t at = body.find("toolu_");
  ASSERT_NE(at, std::string::npos) << body;
  const ToolCall call{id_at(body, at, "toolu_"), "get", Json{{"a", 1}}};
  // With tools the whole answer is read before anything is sent, as a call has to be complete to
  // be understood. So the opening can report the real 20 input tokens, and the arguments come in a
  // single delta. No text came before the call, so its block has index 0.
  EXPECT_EQ(body, message_start_event("msg_ID", "Model-A", 20) +
                      tool_use_block_start_event(0, call) +
                      input_json_delta_event(0, call.arguments) + content_block_stop_event(0) +
                      message_delta_event("tool_use", 7) + message_stop_event());
}

TEST(AnthropicTools, CatalogueTurnsAndTheirErrors) {
  // The model reads the tool's details first, then answers in words; the usage sums both asks.
  Route route;
  route.backend->answers.push_back(text_answer(
      "<tool_call>\n{\"name\":\"tavrin_tool_info\",\"arguments\":{\"name\":\"get\"}}\n</tool_call>",
      6));
  route.backend->answers.push_back(text_answer("It is sunny.", 50));
  auto got = route.post(tool_body(kGetTool, R"(,"tavrin_tool_catalog":true)"));
  EXPECT_EQ(got.response.status, 200u);
  // The client sees neither the lookup nor its answer. The usage is 5 + 5 = 10 tokens in and 6 +
  // 50 = 56 out, and with the limit of 50 reached the stop reason is "max_tokens".
  EXPECT_EQ(
      without_ids(got.body()),
      R"({"content":[{"text":"It is sunny.","type":"text"}],"id":"msg_ID","model":"Model-A","role":"assistant",)"
      R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":10,"output_tokens":56}})");
  ASSERT_EQ(route.backend->asks.size(), 2u);
  // The second ask carries the exchange on: the model's own call as an assistant turn, then the
  // tool's details as a user turn.
  const auto& second = route.backend->asks[1].messages;
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2].role, "assistant");
  EXPECT_EQ(second.back().role, "user");
  // rfind with position 0 tries the start of the text only, so this is a test of how the text
  // begins.
  EXPECT_EQ(second.back().content.rfind(
                "<tool_response>\n{\"description\":\"Gets.\",\"name\":\"get\"", 0),
            0u);

  // An error of the second ask answers as JSON, also when a stream was asked for.
  Route failing;
  failing.backend->answers.push_back(
      text_answer("<tool_call>\n{\"name\":\"tavrin_tool_info\",\"arguments\":{\"name\":\"get\"}}\n<"
                  "/tool_call>"));
  ScriptedAnswer failed;
  failed.error = ApiError{"not allowed", ApiErrorKind::permission_denied};
  failing.backend->answers.push_back(failed);
  // Nothing has been sent when the second ask fails, so the refusal can still have its own status,
  // unlike an error in the middle of a plain stream.
  got = failing.post(tool_body(kGetTool, R"(,"stream":true,"tavrin_tool_catalog":true)"));
  EXPECT_EQ(got.response.status, 403u);
  EXPECT_EQ(got.response.header("content-type"), "application/json");
  EXPECT_EQ(got.body(), error_body("permission_error", "not allowed"));
}

TEST(AnthropicTools, UnusableCallWithAutomaticChoiceAsksAgainWithoutTools) {
  Route route;
  // The tags are there but what they hold is not JSON. The body sets no tool_choice, so the model
  // was free to answer in words, and the route lets it do so.
  route.backend->answers.push_back(text_answer("<tool_call>\n{not json\n</tool_call>", 4));
  route.backend->answers.push_back(text_answer("  Plain words.  ", 5));
  auto got = route.post(tool_body(kGetTool, R"(,"system":"S","stop_sequences":"END")"));
  // The failed try still counts: 4 + 5 = 9 tokens out, and the 5 prompt tokens twice. The spaces
  // around the words are trimmed, which the route without tools does not do.
  EXPECT_EQ(
      without_ids(got.body()),
      R"({"content":[{"text":"Plain words.","type":"text"}],"id":"msg_ID","model":"Model-A","role":"assistant",)"
      R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":10,"output_tokens":9}})");
  // The tools text went before the body's system text; the question asked again is the body's own.
  ASSERT_EQ(route.backend->asks.size(), 2u);
  const auto& first = route.backend->asks[0];
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_TRUE(first.messages[0].content.ends_with("\nS")) << first.messages[0].content;
  // While tools are offered, two stop strings are added to the body's own, so that the model ends
  // after its call and does not write the tool's response itself.
  EXPECT_EQ(first.stop, (std::vector<std::string>{"END", "<tool_response>", "</tool_call>\n\n"}));
  const auto& again = route.backend->asks[1];
  EXPECT_EQ(again.messages, (std::vector{chat_message("system", "S"), chat_message("user", "hi")}));
  EXPECT_EQ(again.stop, (std::vector<std::string>{"END"}));
  // The second try has the full limit again; the 4 tokens already spent are not taken off.
  EXPECT_EQ(again.max_tokens, 50u);
}

}  // namespace
}  // namespace tavrin::api::anthropic_test
