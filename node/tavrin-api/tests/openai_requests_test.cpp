// Reading OpenAI-style completion requests: options, conversations, prompts and knowledge sources.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/api/dialects/openai.hpp"

namespace tavrin::api::openai {
namespace {

// Feeds small JSON texts straight to the request readers, with no route or backend in between.
// body_of parses a text, and a reader turns it into either an ask request or a refusal sentence
// held in the same variant, so a test first checks which of the two came back and then looks
// inside it. The knowledge helpers return plain text and are compared directly. body_of takes the
// parse result without checking it, so the texts given to it must be valid JSON; broken bodies
// belong in tests that go through a route.
Json body_of(std::string_view text) { return *parse_client_json(text); }

TEST(OpenaiRequests, OptionsReadTheirNumbersOrRefuse) {
  struct Case {
    const char* body;
    const char* refusal;  // null: read
    std::uint32_t max_tokens;
    std::uint32_t paths;
    std::uint64_t seed;
  };
  const std::string range = "max_tokens is out of range";
  const std::string choice =
      "one choice is answered at a time; for several paths agreeing on one answer, give "
      "tavrin_paths";
  // 4294967295 is the largest 32-bit value, so one more is refused instead of wrapping to 0. A
  // fraction is cut, 100.9 to 100, and a number written as text counts as not given.
  // max_completion_tokens wins whenever it is a number, even one out of range, and "x" falls back
  // to max_tokens. An n of 2.0 passes where the integer 2 is refused. tavrin_paths is held between
  // 0 and 64, so 1000 gives 64 and -3 gives 0. A body that is no object reads as all defaults.
  const std::vector<Case> cases{
      {R"({"max_tokens":4294967295})", nullptr, 4294967295u, 0, 0},
      {R"({"max_tokens":4294967296})", range.c_str(), 0, 0, 0},
      {R"({"max_tokens":-1})", range.c_str(), 0, 0, 0},
      {R"({"max_tokens":100.9})", nullptr, 100, 0, 0},
      {R"({"max_tokens":"7"})", nullptr, 0, 0, 0},
      {R"({"max_completion_tokens":"x","max_tokens":7})", nullptr, 7, 0, 0},
      {R"({"max_completion_tokens":5,"max_tokens":7})", nullptr, 5, 0, 0},
      {R"({"max_completion_tokens":-5,"max_tokens":7})", range.c_str(), 0, 0, 0},
      {R"({"n":1})", nullptr, 0, 0, 0},
      {R"({"n":2.0})", nullptr, 0, 0, 0},
      {R"({"n":-4})", nullptr, 0, 0, 0},
      {R"({"n":2})", choice.c_str(), 0, 0, 0},
      {R"({"n":2,"max_tokens":-1})", range.c_str(), 0, 0, 0},
      {R"({"tavrin_paths":1000})", nullptr, 0, 64, 0},
      {R"({"tavrin_paths":-3})", nullptr, 0, 0, 0},
      {R"({"tavrin_paths":3})", nullptr, 0, 3, 0},
      {R"({"seed":18446744073709551615})", nullptr, 0, 0, 18446744073709551615u},
      {R"({"seed":-2})", nullptr, 0, 0, 0},
      {R"({"seed":1.5})", nullptr, 0, 0, 0},
      {R"(17)", nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_options(body_of(c.body));
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.refusal);
      // The variant holds a string here, so reading an AskRequest from it below would throw.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<v1::AskRequest>(read));
    const auto& r = std::get<v1::AskRequest>(read);
    EXPECT_EQ(r.max_tokens, c.max_tokens);
    EXPECT_EQ(r.paths, c.paths);
    EXPECT_EQ(r.seed, c.seed);
    // read_options fills the options alone; prompt and messages stay empty for the readers that
    // build on it.
    EXPECT_TRUE(r.prompt.empty() && r.messages.empty() && r.api_key.empty() && !r.reserve);
  }
}

TEST(OpenaiRequests, TemperatureAndStopTexts) {
  // Entries of the stop list that are not text, and empty ones, are dropped while the order of the
  // rest is kept: "a", 2, "", "b" gives "a", "b".
  auto r =
      std::get<v1::AskRequest>(read_options(body_of(R"({"temperature":1,"stop":["a",2,"","b"]})")));
  EXPECT_FLOAT_EQ(r.temperature, 1.0f);
  EXPECT_EQ(r.stop, (std::vector<std::string>{"a", "b"}));
  // A temperature that is not a number reads as 0, and a single stop text becomes a list of one.
  r = std::get<v1::AskRequest>(read_options(body_of(R"({"temperature":"hot","stop":"END"})")));
  EXPECT_FLOAT_EQ(r.temperature, 0.0f);
  EXPECT_EQ(r.stop, (std::vector<std::string>{"END"}));
  r = std::get<v1::AskRequest>(read_options(body_of(R"({"temperature":-1e300})")));
  // -1e300 fits a double but not a float, so it narrows to minus infinity. Exact equality matters
  // here: the float comparison used above would also accept the lowest finite float.
  EXPECT_EQ(r.temperature, -std::numeric_limits<float>::infinity());
}

TEST(OpenaiRequests, MessageAndPromptRefusals) {
  struct Case {
    bool chat;
    const char* body;
    const char* refusal;
  };
  // The wording tells cases apart: messages that are missing or no list are "required", while a
  // list with nothing in it is "empty". An entry that is bare text has no role to read. For
  // prompts, the length of the list is checked before its content, so [] and two texts get the
  // same refusal, and [7] passes the count and fails on its type.
  const std::vector<Case> cases{
      {true, "42", "messages is required"},
      {true, R"({"messages":"hi"})", "messages is required"},
      {true, R"({"messages":[]})", "messages is empty"},
      {true, R"({"messages":[{"content":"x"}]})", "a message has no role"},
      {true, R"({"messages":["text"]})", "a message has no role"},
      {true, R"({"messages":[{"role":"user","content":5}]})", "a message's content is not text"},
      {true, R"({"messages":[{"role":"user","content":{"text":"x"}}]})",
       "a message's content is not text"},
      // The first offending message decides.
      {true, R"({"messages":[{"role":"user","content":true},{"content":"x"}]})",
       "a message's content is not text"},
      // Options are read before the conversation.
      {true, R"({"n":3,"messages":[]})",
       "one choice is answered at a time; for several paths agreeing on one answer, give "
       "tavrin_paths"},
      {false, "42", "prompt is required"},
      {false, R"({"prompt":null})", "prompt is required"},
      {false, R"({"prompt":{"text":"x"}})", "prompt is required"},
      {false, R"({"prompt":["a","b"]})", "one prompt is answered at a time"},
      {false, R"({"prompt":[]})", "one prompt is answered at a time"},
      {false, R"({"prompt":[7]})", "the prompt is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = c.chat ? read_messages(body_of(c.body)) : read_prompt(body_of(c.body));
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), c.refusal);
  }
}

TEST(OpenaiRequests, PromptIsTakenUnchanged) {
  // An empty prompt is a prompt and not a missing one.
  EXPECT_EQ(std::get<v1::AskRequest>(read_prompt(body_of(R"({"prompt":""})"))).prompt, "");
  // A list of one text is unwrapped, with its outer spaces kept.
  EXPECT_EQ(std::get<v1::AskRequest>(read_prompt(body_of(R"({"prompt":["  once upon "]})"))).prompt,
            "  once upon ");
}

TEST(OpenaiRequests, ConversationBecomesTheNodesMessages) {
  // Eight messages go in and seven come out, because the two neighbouring tool results are merged.
  // The assistant's three calls each test something else: a complete call, one without a name, and
  // one whose arguments do not parse.
  const Json body = body_of(R"({"messages":[
    {"role":"developer","content":"be brief"},
    {"role":"Developer","content":[{"type":"text","text":"a"},{"type":"image","text":"no"},{"type":"text","text":"b"}]},
    {"role":"user","content":null},
    {"role":"assistant","content":"","tool_calls":[
      {"id":"c1","function":{"name":"f","arguments":"{\"x\": 1}"}},
      {"function":{"arguments":"{}"}},
      {"function":{"name":"g","arguments":"not json"}}]},
    {"role":"tool","content":"one","tool_call_id":"c1"},
    {"role":"tool","content":"two"},
    {"role":"assistant","content":"so","tool_calls":[{"function":{"name":"h"}}]},
    {"role":"tool","content":"three"}]})");
  auto read = read_messages(body);
  ASSERT_TRUE(std::holds_alternative<v1::AskRequest>(read));
  const auto& m = std::get<v1::AskRequest>(read).messages;
  // This has to stop the test on a wrong count, since the lines below index up to m[6].
  ASSERT_EQ(m.size(), 7u);
  // The developer role becomes system. The match is on exact case, so "Developer" in the next
  // message passes through as it came.
  EXPECT_EQ(m[0].role, "system");
  EXPECT_EQ(m[0].content, "be brief");
  EXPECT_EQ(m[1].role, "Developer");
  // Text parts are joined with nothing between them, and the image part is left out even though it
  // has a text member.
  EXPECT_EQ(m[1].content, "ab");
  EXPECT_EQ(m[2].role, "user");
  EXPECT_EQ(m[2].content, "");
  EXPECT_EQ(m[3].role, "assistant");
  // Arguments arrive as a JSON text and are parsed and written again, so "{\"x\": 1}" loses its
  // space and the keys come out sorted. The call without a name disappears, and arguments that do
  // not parse become an empty object. The content was empty, so no newline comes before the first
  // call.
  EXPECT_EQ(m[3].content,
            "<tool_call>\n{\"arguments\":{\"x\":1},\"name\":\"f\"}\n</tool_call>\n"
            "<tool_call>\n{\"arguments\":{},\"name\":\"g\"}\n</tool_call>");
  // Two tool results in a row share one user message.
  EXPECT_EQ(m[4].role, "user");
  EXPECT_EQ(m[4].content,
            "<tool_response>\none\n</tool_response>\n<tool_response>\ntwo\n</tool_response>");
  // With content present, one newline separates it from the call. Missing arguments become an
  // empty object, as unparsable ones do.
  EXPECT_EQ(m[5].content, "so\n<tool_call>\n{\"arguments\":{},\"name\":\"h\"}\n</tool_call>");
  // A tool result after an assistant message starts a new user message.
  EXPECT_EQ(m[6].role, "user");
  EXPECT_EQ(m[6].content, "<tool_response>\nthree\n</tool_response>");
}

TEST(OpenaiRequests, KnowledgeQueryIsTheLastUserText) {
  // The search goes back past "User", whose case does not match, to the list before it. Parts are
  // joined with a space here, unlike in the conversation, a part without a type still counts, and
  // a text that is a number is skipped: "a", "b", 3 gives "a b".
  EXPECT_EQ(
      knowledge_query(body_of(
          R"({"messages":[{"role":"user","content":"first"},{"role":"assistant","content":"x"},
    {"role":"user","content":[{"type":"text","text":"a"},{"text":"b"},{"text":3}]},{"role":"User","content":"no"}]})")),
      "a b");
  EXPECT_EQ(knowledge_query(body_of(R"({"messages":[{"role":"user","content":" as is "}]})")),
            " as is ");
  EXPECT_EQ(knowledge_query(body_of(R"({"messages":[{"role":"user","content":{"text":"x"}}]})")),
            "");
  EXPECT_EQ(knowledge_query(body_of(R"({"messages":[{"role":"system","content":"x"}]})")), "");
}

TEST(OpenaiRequests, KnowledgeTextListsTheSources) {
  // The second hit is deliberately poor: its file is a number, its page is a text and it has no
  // text of its own.
  const std::vector<Json> hits{body_of(R"({"file":"a.pdf","page":3,"text":"Cats sleep."})"),
                               body_of(R"({"file":7,"page":"iv"})")};
  const std::string text = knowledge_text(hits);
  const std::string instruction =
      "Answer from the sources below alone, in the language of the question. After each fact, "
      "write the number of "
      "its source in brackets, like [1]. If the sources do not hold the answer, say so, and do not "
      "make one up.\n\n"
      "Sources:\n";
  EXPECT_EQ(instruction.size(), 222u);
  // A file that is not text leaves an empty name but the source keeps its number. The page is
  // written as JSON, so 3 stays bare and iv keeps its quotes. One blank line separates the sources
  // and none follows the last.
  EXPECT_EQ(text, instruction + "[1] a.pdf, page 3:\nCats sleep.\n\n[2] , page \"iv\":\n");
  EXPECT_EQ(source_block(1, Json::object()), "[1] , page null:\n");
}

}  // namespace
}  // namespace tavrin::api::openai
