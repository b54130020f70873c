// Tools by prompt: reading tool lists and choices, the system text, reading calls out of answers,
// and the turns with the node's own catalogue tool, driven by scripted answers.
#include <gtest/gtest.h>

#include "dialect_backend.hpp"
#include "tavrin/api/dialects/tools.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::api::tools_test {
namespace {

using testing::DialectBackend;
using testing::ScriptedAnswer;
using testing::text_answer;
using Kind = ToolChoice::Kind;

Json json(std::string_view text) { return Json::parse(text); }

// A refusal fails the check first, printing the body, and then std::get throws, so a caller never
// goes on with an empty list that only looks as if it had been read.
std::vector<Tool> tools_of(std::string_view body) {
  auto read = read_tools(json(body));
  EXPECT_TRUE(std::holds_alternative<std::vector<Tool>>(read)) << body;
  return std::get<std::vector<Tool>>(read);
}

// A list that was read turns into "(read)", so a test expecting a refusal fails with a plain text
// difference instead of an exception from std::get.
std::string refusal_of(const std::variant<std::vector<Tool>, std::string>& read) {
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "(read)";
}

// The schema the readers give a tool that names none. It is also used below as a small, valid
// schema wherever the parameters don't matter.
const Json kDefaultSchema = Json::parse(R"({"properties":{},"type":"object"})");

TEST(ToolsRead, OpenAiAndFlatElementsReadAlike) {
  // The three shapes read into one list: the nested "function" object with a type, a flat element,
  // and a nested one without a type. A description that is not a string, such as 7, reads as empty
  // rather than refusing the tool.
  auto tools = tools_of(R"({"tools":[
      {"type":"function","function":{"name":"get","description":"Gets.","parameters":{"type":"object","b":1,"a":2}}},
      {"name":"flat","description":7},
      {"function":{"name":"nulled","parameters":null}}]})");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (Tool{"get", "Gets.", json(R"({"a":2,"b":1,"type":"object"})")}));
  EXPECT_EQ(tools[1], (Tool{"flat", "", kDefaultSchema}));
  // Parameters given as null stay null. Only a tool with no parameters member at all, like "flat"
  // above, gets the default schema.
  EXPECT_EQ(tools[2], (Tool{"nulled", "", Json(nullptr)}));
  // A "tools" member that is not an array counts as no tools, the same as a missing one; it is not
  // a refusal.
  EXPECT_TRUE(tools_of(R"({"tools":{"name":"x"}})").empty());
  EXPECT_TRUE(tools_of(R"({"messages":[]})").empty());
}

TEST(ToolsRead, TheFirstBadToolRefusesTheList) {
  struct Case {
    const char* body;
    const char* refusal;
  } cases[] = {
      {R"({"tools":[{"function":null}]})", "a tool has no name"},
      {R"({"tools":[{"function":{"name":""}}]})", "a tool has no name"},
      {R"({"tools":[{"name":5}]})", "a tool has no name"},
      {R"({"tools":[{"name":"tavrin_tool_info"}]})",
       "tavrin_tool_info is the node's own tool's name"},
      {R"({"tools":[{"name":"ok"},{"name":""},{"name":"tavrin_tool_info"}]})",
       "a tool has no name"},
  };
  // The last case fixes the order of checking: "ok" passes, then the empty name refuses the list
  // before the reserved name behind it is reached. Swapping the checks into two passes over the
  // list could change which message the client sees.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(read_tools(json(c.body))), c.refusal) << c.body;
}

TEST(ToolsRead, AnthropicToolsSkipServerTools) {
  // Only a type given as a string other than "custom" marks a tool to skip. So the first of the
  // four is dropped, while the one with type 5 and the one with no type are kept, leaving three.
  auto read = read_anthropic_tools(json(R"({"tools":[
      {"type":"web_search_20250305","name":"search"},
      {"type":"custom","name":"custom","parameters":{"x":1}},
      {"type":5,"name":"numbered","input_schema":{"type":"object"}},
      {"name":"plain","description":"Plain."}]})"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Tool>>(read));
  const auto& tools = std::get<std::vector<Tool>>(read);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0],
            (Tool{"custom", "", kDefaultSchema}));  // "parameters" is not the Anthropic member
  EXPECT_EQ(tools[1], (Tool{"numbered", "", json(R"({"type":"object"})")}));
  EXPECT_EQ(tools[2], (Tool{"plain", "Plain.", kDefaultSchema}));
  // A tool that is not skipped still needs a name, and is refused with the same words as in the
  // OpenAI reader.
  EXPECT_EQ(refusal_of(read_anthropic_tools(json(R"({"tools":[{"type":"custom","name":""}]})"))),
            "a tool has no name");
}

TEST(ToolsRead, ToolChoices) {
  struct Case {
    const char* body;
    // Each body goes through both readers, so a form that belongs to one dialect must give the
    // other its default choice, written {} here.
    ToolChoice openai;
    ToolChoice anthropic;
  } cases[] = {
      {R"({})", {}, {}},
      {R"({"tool_choice":null})", {}, {}},
      {R"({"tool_choice":"none"})", {Kind::none, ""}, {}},
      {R"({"tool_choice":"required"})", {Kind::required, ""}, {}},
      {R"({"tool_choice":"auto"})", {}, {}},
      {R"({"tool_choice":"other"})", {}, {}},
      {R"({"tool_choice":{"type":"function","function":{"name":"get"}}})",
       {Kind::named, "get"},
       {}},
      {R"({"tool_choice":{"function":{"name":3}}})", {}, {}},
      {R"({"tool_choice":{"type":"any"}})", {}, {Kind::required, ""}},
      {R"({"tool_choice":{"type":"none"}})", {}, {Kind::none, ""}},
      {R"({"tool_choice":{"type":"tool","name":"get"}})", {}, {Kind::named, "get"}},
      {R"({"tool_choice":{"type":"tool","name":4}})", {}, {Kind::required, ""}},
      {R"({"tool_choice":{"type":"auto"}})", {}, {}},
      {R"({"tool_choice":"any"})", {}, {}},
  };
  // The dialects differ when the named function's name is not a string. The OpenAI reader falls
  // back to the default choice, but the Anthropic reader turns {"type":"tool","name":4} into
  // required, so the client still gets a forced call, only without a fixed function.
  for (const auto& c : cases) {
    EXPECT_EQ(read_tool_choice(json(c.body)), c.openai) << c.body;
    EXPECT_EQ(read_anthropic_tool_choice(json(c.body)), c.anthropic) << c.body;
  }
  EXPECT_EQ(read_catalogue_switch(json(R"({"tavrin_tool_catalog":false})")), false);
  EXPECT_EQ(read_catalogue_switch(json(R"({"tavrin_tool_catalog":true})")), true);
  // The switch has three states. A value that is not a boolean, even 1, reads as unset, which
  // leaves the decision to the size of the tool list.
  EXPECT_EQ(read_catalogue_switch(json(R"({"tavrin_tool_catalog":1})")), std::nullopt);
}

// ----- The system text -----

TEST(ToolsPrompt, FullFormWithANamedChoice) {
  std::vector<Tool> tools{
      {"get", "Gets a page.", json(R"({"type":"object","properties":{"url":{"type":"string"}}})")},
      {"put", "", kDefaultSchema}};
  // The tool lines come out with sorted keys: the input schema has "type" before "properties", the
  // line has them the other way round. An empty description is still written, and the sentence for
  // the choice comes last, after the fixed closing text.
  const std::string expected =
      "You may call one or more functions to answer the user. "
      "The functions are described within <tools></tools>:\n<tools>\n"
      R"({"description":"Gets a page.","name":"get","parameters":{"properties":{"url":{"type":"string"}},"type":"object"}})"
      "\n"
      R"({"description":"","name":"put","parameters":{"properties":{},"type":"object"}})"
      "\n</tools>\n\nFor each function call, write a JSON object with the function's name and "
      "arguments within "
      "<tool_call></tool_call> tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
      "<args-json-object>}\n"
      "</tool_call>\nUse only the functions listed. When none of them helps, answer in words with "
      "no <tool_call> "
      "at all.\nAnswer this turn by calling the function put.\n";
  EXPECT_EQ(tools_prompt(tools, {Kind::named, "put"}, false), expected);
  // The fixed texts: the opening 55 bytes, the closing 314.
  const std::string bare = tools_prompt({}, {}, false);
  // With no tools and the default choice only fixed text is left: the opening, 60 bytes that
  // introduce the full list up to and including "<tools>\n", and the closing from "</tools>" on.
  // That makes 429 bytes, so a changed word in any of them shows here.
  EXPECT_EQ(bare.size(), 55u + 60u + 314u);
  EXPECT_TRUE(tools_prompt({}, {Kind::required, ""}, false)
                  .ends_with("at all.\nAnswer this turn with at least one function call.\n"));
}

TEST(ToolsPrompt, ShortFormSummaries) {
  // Each description tries one rule of the summary. Outer spaces are trimmed; the text is cut
  // after the first period followed by a space, or at the first newline if that comes earlier. The
  // period in "1.5" therefore cuts nothing, and "dotted" ends at its newline.
  std::vector<Tool> tools{
      {"two", "  Reads a file. Then closes it.  ", kDefaultSchema},
      {"dotted", "Version 1.5 of it\nsecond line. More", kDefaultSchema},
      {"lined", "First line\nSecond. line", kDefaultSchema},
      {"plain", "Ends with a period.", kDefaultSchema},
      {"empty", "", kDefaultSchema},
  };
  const std::string expected =
      "You may call one or more functions to answer the user. "
      "The functions are named within <tools></tools>; to see a function's parameters before "
      "calling it, call "
      "tavrin_tool_info with {\"name\": <function-name>}:\n<tools>\n"
      "- two: Reads a file.\n"
      "- dotted: Version 1.5 of it\n"
      "- lined: First line\n"
      "- plain: Ends with a period.\n"
      "- empty: \n"
      "</tools>\n\n";
  // Only the start is compared, since the instructions for writing a call follow the list. The
  // empty description leaves "- empty: " with its trailing space.
  EXPECT_TRUE(tools_prompt(tools, {}, true).starts_with(expected)) << tools_prompt(tools, {}, true);
}

TEST(ToolsPrompt, WhenTheCatalogueIsUsed) {
  // Makes n tools named t0, t1 and so on, with descriptions of the given length and {} as
  // parameters, so that a test can set the count and the bytes separately.
  auto many = [](std::size_t n, std::size_t description_bytes) {
    std::vector<Tool> tools;
    for (std::size_t i = 0; i < n; ++i)
      tools.push_back(
          {"t" + std::to_string(i), std::string(description_bytes, 'd'), Json::object()});
    return tools;
  };
  // With texts this short only the count can decide: nine tools switch to the catalogue, eight do
  // not.
  EXPECT_TRUE(use_catalogue(many(9, 4)));
  EXPECT_FALSE(use_catalogue(many(8, 4)));
  // Eight tools with {} ("{}" is 2 bytes): 8 * (747 + 2) = 5992, then 7 more description bytes.
  auto tools = many(8, 747);
  // The second limit is 6000 bytes of descriptions and compact schemas together, and reaching it
  // is enough. Names are not counted: the eight two-byte names would add 16 and already put 5999
  // over the limit.
  tools[0].description += std::string(7, 'd');  // 5999
  EXPECT_FALSE(use_catalogue(tools));
  tools[0].description += "d";  // 6000
  EXPECT_TRUE(use_catalogue(tools));
}

// ----- Reading calls -----

std::vector<Tool> offered() { return {{"get", "", kDefaultSchema}, {"put", "", kDefaultSchema}}; }

// Once one block gives a usable call, the content is the trimmed text before the first block, and
// all later text is dropped. In the case starting with "A", that first block is itself unusable,
// yet the content still ends at "A". Without a usable call the whole answer stays as content, and
// an unclosed block gets its closing tag added.
TEST(ToolsParse, AnswersToContentAndCalls) {
  struct Case {
    const char* answer;
    const char* content;
    // Arguments may come under "parameters", or as a text holding JSON, which is read once more.
    // Missing or unreadable ones become {}, but null and [1] are kept as they are, so code using a
    // call must not assume an object.
    std::vector<std::pair<std::string, std::string>> calls;  // name, compact arguments
  } cases[] = {
      {"Let me look. <tool_call>\n{\"name\":\"get\",\"arguments\":\"{\\\"q\\\": "
       "1}\"}\n</tool_call> Then more words.",
       "Let me look.",
       {{"get", R"({"q":1})"}}},
      {"Hi <tool_call>{\"name\":\"nope\"}</tool_call> bye",
       "Hi <tool_call>{\"name\":\"nope\"}</tool_call> bye",
       {}},
      {"<tool_call>\n{\"name\":\"get\",\"parameters\":{\"b\":1,\"a\":2}}",
       "",
       {{"get", R"({"a":2,"b":1})"}}},
      {"x <tool_call> {bad", "x <tool_call> {bad</tool_call>", {}},
      {"```json\n{\"name\":\"put\",\"arguments\":{}}\n```", "", {{"put", "{}"}}},
      {"```\n{\"name\":\"put\"}```", "", {{"put", "{}"}}},
      {"Sure: {\"name\":\"get\"}", "Sure: {\"name\":\"get\"}", {}},
      {"{\"name\":\"other\"}", "{\"name\":\"other\"}", {}},
      {"<tool_call>{\"name\":\"get\",\"arguments\":\"not json\"}</tool_call>", "", {{"get", "{}"}}},
      {"<tool_call>{\"name\":\"get\",\"arguments\":null}</tool_call>", "", {{"get", "null"}}},
      {"<tool_call>{\"name\":\"get\",\"arguments\":\"[1]\"}</tool_call>", "", {{"get", "[1]"}}},
      {"A<tool_call>{\"name\":\"nope\"}</tool_call> B <tool_call>{\"name\":\"get\"}</tool_call>\n"
       "<tool_call>{\"name\":\"tavrin_tool_info\",\"arguments\":{\"name\":\"put\"}}</tool_call> C",
       "A",
       {{"get", "{}"}, {"tavrin_tool_info", R"({"name":"put"})"}}},
      {"<tool_call>{\"name\":\"get\"} trailing</tool_call>",
       "<tool_call>{\"name\":\"get\"} trailing</tool_call>",
       {}},
  };
  for (const auto& c : cases) {
    // Only get and put are offered, yet a call of tavrin_tool_info is also accepted, because the
    // turns need to see it. Any other name makes the block unusable.
    const ToolReply reply = parse_tool_reply(c.answer, offered(), "call_");
    EXPECT_EQ(reply.content, c.content) << c.answer;
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& call : reply.calls) calls.emplace_back(call.name, compact(call.arguments));
    EXPECT_EQ(calls, c.calls) << c.answer;
  }
}

TEST(ToolsParse, DeepNestingIsNoCall) {
  // The 200 arrays are part of the call's own JSON here, so the depth makes the whole object
  // unreadable. The answer then stays as plain content, tags included.
  const std::string deep =
      "{\"name\":\"get\",\"arguments\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(parse_tool_call(deep, "call_"), std::nullopt);
  const std::string block = "<tool_call>" + deep + "</tool_call>";
  const ToolReply reply = parse_tool_reply(block, offered(), "call_");
  EXPECT_TRUE(reply.calls.empty());
  EXPECT_EQ(reply.content, block);
  // Arguments given as a text too deep to read are no arguments.
  const std::string deep_text =
      "{\"name\":\"get\",\"arguments\":\"" + std::string(200, '[') + "\"}";
  // The brackets are inside a string this time, so the outer object is shallow and the call
  // survives; only its arguments fall back to an empty object.
  EXPECT_EQ(parse_tool_call(deep_text, "call_")->arguments, Json::object());
}

TEST(ToolsParse, CallIdsArePrefixTimeAndCounter) {
  const auto a = parse_tool_call(R"({"name":"x"})", "toolu_");
  const auto b = parse_tool_call(R"({"name":"x"})", "toolu_");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->id.starts_with("toolu_")) << a->id;
  // The search starts at 6, the length of "toolu_", so all that follows the prefix must be
  // lowercase hex.
  EXPECT_EQ(a->id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << a->id;
  ASSERT_EQ(a->id.size(), b->id.size());
  // The last six hex digits are the counter, and the digits between prefix and counter are the
  // time. Equal lengths, checked just before, let one offset serve both ids.
  const std::size_t time_end = a->id.size() - 6;
  const auto first = std::stoul(a->id.substr(time_end), nullptr, 16);
  const auto second = std::stoul(b->id.substr(time_end), nullptr, 16);
  // The counter has 24 bits and wraps: after ffffff comes 000000, which the mask allows for. The
  // two ids must be made one right after the other, since an id made in between would widen the
  // step.
  EXPECT_EQ(second, (first + 1) & 0xffffffu);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The middle part is the system clock in whole seconds, with five seconds allowed for a slow
  // run.
  EXPECT_NEAR(static_cast<double>(std::stoull(a->id.substr(6, time_end - 6), nullptr, 16)),
              static_cast<double>(now.count()), 5.0);
}

TEST(ToolsParse, CatalogueAnswersAndOllamaForm) {
  std::vector<Tool> tools{{"get", "Gets.", kDefaultSchema}};
  EXPECT_EQ(answer_catalogue_call({"", "tavrin_tool_info", json(R"({"name":"get"})")}, tools),
            tool_line(tools[0]));
  EXPECT_EQ(answer_catalogue_call({"", "tavrin_tool_info", json(R"({"name":"gone"})")}, tools),
            R"({"error":"no function is named gone"})");
  // A name that is not a string is looked up as an empty one, so the model gets an error text it
  // can react to, ending in "named ", and the request goes on.
  EXPECT_EQ(answer_catalogue_call({"", "tavrin_tool_info", json(R"({"name":1})")}, tools),
            R"({"error":"no function is named "})");
  // The split keeps the order within each half: call 2 is the lookup, and calls 1 and 3 stay in
  // sequence for the client.
  auto [lookups, others] =
      split_catalogue_calls({{"1", "get", {}}, {"2", "tavrin_tool_info", {}}, {"3", "put", {}}});
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].id, "2");
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[1].id, "3");
  // The Ollama form drops the id and gives the arguments as an object, not as a text holding JSON.
  EXPECT_EQ(compact(ollama_tool_calls({{"call_1", "get", json(R"({"b":1,"a":2})")}})),
            R"([{"function":{"arguments":{"a":2,"b":1},"name":"get"}}])");
}

// ----- The turns -----

Answer<ToolAnswer> run_tools(DialectBackend& backend, Conversation conversation,
                             v1::AskRequest settings, std::vector<Tool> tools, ToolChoice choice,
                             std::optional<bool> catalogue, const Request& request = {}) {
  // The turns run to their end before this returns, so the references to the backend and to a
  // defaulted request stay valid throughout.
  return test_support::run_to_value(
      answer_with_tools(backend, std::move(conversation), std::move(settings), std::move(tools),
                        std::move(choice), catalogue, "call_", request));
}

// Writes a call the way a model would. The arguments are pasted in as raw JSON, and the name is
// not escaped, so callers pass only plain names.
std::string block(std::string_view name, std::string_view arguments) {
  return "<tool_call>\n{\"name\":\"" + std::string(name) +
         "\",\"arguments\":" + std::string(arguments) + "}\n</tool_call>";
}

// Nine is the smallest count that turns the catalogue on by itself, since these descriptions are
// far below the byte limit. Tests that leave the switch unset depend on that.
std::vector<Tool> nine_tools() {
  std::vector<Tool> tools;
  for (int i = 0; i < 9; ++i)
    tools.push_back({"t" + std::to_string(i), "Tool. Long.", kDefaultSchema});
  return tools;
}

TEST(ToolsTurns, CatalogueTurnAnswersTheLookupAndAsksAgain) {
  DialectBackend backend;
  // The first answer mixes two lookups with a call of t1. The lookups win the turn: t1 and the
  // words "Looking." reach neither the client nor the next ask, as the messages checked below
  // show.
  ScriptedAnswer first =
      text_answer("Looking. " + block("tavrin_tool_info", R"({"name":"t3"})") + "\n" +
                  block("t1", "{}") + "\n" + block("tavrin_tool_info", R"({"name":"zz"})"));
  // Chosen to overflow 32 bits: 0xfffffff0 + 0x20 is 0x100000010, which would wrap to 0x10 if the
  // counts were simply added.
  first.prompt_tokens = 0xfffffff0u;
  ScriptedAnswer second = text_answer("Calling. " + block("t3", R"({"x":1})"), 7);
  second.prompt_tokens = 0x20;
  second.ttft_ms = 99.0f;
  backend.answers = {first, second};

  Conversation conversation{chat_message("system", "Be brief."), chat_message("user", "hi")};
  v1::AskRequest settings;
  settings.max_tokens = 50;
  settings.stop = {"<tool_response>", "END"};
  UsageTicket ticket{"/tools-test/catalogue", "tools-test", 0, 0};
  Request request;
  request.usage = std::make_shared<UsageTicket>(ticket);
  // Called only for its effect, before the turns start, so that counts left from earlier work
  // don't mix with the ones read at the end.
  take_usage_stats();

  auto result = run_tools(backend, conversation, settings, nine_tools(), {}, std::nullopt, request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->reply.content, "Calling.");
  ASSERT_EQ(result->reply.calls.size(), 1u);
  EXPECT_EQ(result->reply.calls[0].name, "t3");
  EXPECT_EQ(result->prompt_tokens, 0xffffffffu);  // the sum saturates
  EXPECT_EQ(result->generated_tokens, 3u + 7u);
  // Token counts are summed over the turns, but the timing comes from the last answer alone.
  EXPECT_EQ(result->last.ttft_ms, 99.0f);

  ASSERT_EQ(backend.asks.size(), 2u);
  const auto& ask0 = backend.asks[0];
  EXPECT_EQ(ask0.max_tokens, 50u);
  // The client's stops come first and <tool_response> appears just once. The added stop needs two
  // newlines after the closing tag, so blocks separated by a single newline, as in the first
  // answer, are not cut off after the first call.
  EXPECT_EQ(ask0.stop, (std::vector<std::string>{"<tool_response>", "END", "</tool_call>\n\n"}));
  ASSERT_EQ(ask0.messages.size(), 2u);
  // The client's system text is joined behind the tools text in one system message, which is why
  // two messages are sent and not three.
  EXPECT_EQ(ask0.messages[0].content, tools_prompt(nine_tools(), {}, true) + "\nBe brief.");
  const auto& ask1 = backend.asks[1];
  // The two earlier messages plus one round of lookup: the calls replayed as the assistant's turn,
  // rewritten in compact form, and their results as one user turn.
  ASSERT_EQ(ask1.messages.size(), 4u);
  EXPECT_EQ(ask1.messages[2].role, "assistant");
  EXPECT_EQ(
      ask1.messages[2].content,
      "<tool_call>\n{\"arguments\":{\"name\":\"t3\"},\"name\":\"tavrin_tool_info\"}\n</tool_call>\n"
      "<tool_call>\n{\"arguments\":{\"name\":\"zz\"},\"name\":\"tavrin_tool_info\"}\n</tool_call>");
  EXPECT_EQ(ask1.messages[3].role, "user");
  // Results stand in the order of the calls. The unknown zz gets an error object in its place, so
  // a wrong guess by the model doesn't end the request.
  EXPECT_EQ(ask1.messages[3].content,
            "<tool_response>\n" + tool_line(nine_tools()[3]) +
                "\n</tool_response>\n<tool_response>\n"
                "{\"error\":\"no function is named zz\"}\n</tool_response>");

  // Both answers were counted for the request.
  std::uint64_t counted = 0;
  for (const auto& s : take_usage_stats())
    if (s.endpoint == "/tools-test/catalogue") counted += s.answers;
  EXPECT_EQ(counted, 2u);
}

TEST(ToolsTurns, CatalogueSwitchOverridesTheSize) {
  DialectBackend backend;
  // Nine tools would use the catalogue by count, so the explicit false is what gives the full form
  // here. The conversation has no system message, and one is put in front of it.
  auto result = run_tools(backend, {chat_message("user", "hi")}, {}, nine_tools(), {}, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply.content, "ok");
  ASSERT_EQ(backend.asks.size(), 1u);
  EXPECT_EQ(backend.asks[0].messages[0].role, "system");
  EXPECT_EQ(backend.asks[0].messages[0].content, tools_prompt(nine_tools(), {}, false));
  EXPECT_EQ(backend.asks[0].messages[1].content, "hi");
}

// A client that forces a call never gets prose: the model is asked again with a reminder, and a
// second miss is an error.
TEST(ToolsTurns, AForcedCallIsAskedForAgainAndThenRefused) {
  const std::string prose = "It is sunny.";
  const std::string other = block("t2", "{}");
  const std::string wanted = block("t1", R"({"a":1})");
  struct Case {
    ToolChoice choice;
    std::vector<std::string> answers;
    std::optional<std::string> call;  // none: refused
  };
  // What counts as a miss depends on the choice. A call of t2 satisfies required, but when t1 is
  // named the same call is a miss, just like prose, both on the first ask and on the second.
  const std::vector<Case> cases{
      {{Kind::required, ""}, {prose, other}, "t2"},
      {{Kind::named, "t1"}, {other, wanted}, "t1"},
      {{Kind::required, ""}, {prose, prose}, std::nullopt},
      {{Kind::named, "t1"}, {prose, other}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice.name + " " + c.answers[0]);
    DialectBackend backend;
    for (const auto& a : c.answers) backend.answers.push_back(text_answer(a));
    auto result =
        run_tools(backend, {chat_message("user", "hi")}, {}, nine_tools(), c.choice, std::nullopt);
    // Two asks in every case: the first miss leads to exactly one reminder, sent as the last user
    // message, and a second miss leads to no third ask.
    ASSERT_EQ(backend.asks.size(), 2u);
    EXPECT_EQ(backend.asks[1].messages.back().role, "user");
    EXPECT_NE(backend.asks[1].messages.back().content.find("Answer again with the call alone."),
              std::string::npos);
    if (!c.call) {
      ASSERT_FALSE(result);
      // The refusal has its own kind and names tool_choice, so the client can tell it from a
      // failed ask.
      EXPECT_EQ(result.error().kind, ApiErrorKind::failed_precondition);
      EXPECT_NE(result.error().message.find("tool_choice"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->reply.calls.size(), 1u);
    EXPECT_EQ(result->reply.calls[0].name, *c.call);
  }
}

TEST(ToolsTurns, UnusableBlocksAreAskedAgainWithoutToolsOnlyForAuto) {
  // The function is not among the nine, so the answer holds a block but no usable call. Passing
  // that on would show the client raw tags.
  const std::string bad = "I will. " + block("unknown", "{}");
  DialectBackend backend;
  backend.answers = {text_answer(bad), text_answer("  A plain answer.  ", 11)};
  Conversation conversation{chat_message("user", "hi")};
  v1::AskRequest settings;
  settings.stop = {"END"};
  auto result =
      run_tools(backend, conversation, settings, nine_tools(), ToolChoice{}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->reply.calls.empty());
  EXPECT_EQ(result->reply.content, "A plain answer.");
  EXPECT_EQ(result->generated_tokens, 3u + 11u);
  ASSERT_EQ(backend.asks.size(), 2u);
  // The second ask is the client's conversation exactly: no tools text, no trace of the bad
  // answer, and below, no added stop. The tokens of the discarded answer still count, 3 + 11.
  EXPECT_EQ(backend.asks[1].messages, conversation);
  EXPECT_EQ(backend.asks[1].stop, settings.stop);
}

TEST(ToolsTurns, TheFourthTurnDropsCatalogueCalls) {
  DialectBackend backend;
  const std::string lookup = block("tavrin_tool_info", R"({"name":"t0"})");
  // Three turns may be spent on lookups. In the fourth the lookup is dropped and the words before
  // it become the answer; the fifth scripted answer is there to show that no further ask is made.
  backend.answers = {text_answer(lookup), text_answer(lookup), text_answer(lookup),
                     text_answer("Enough. " + lookup), text_answer("never asked")};
  auto result =
      run_tools(backend, {chat_message("user", "hi")}, {}, nine_tools(), {}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply.content, "Enough.");
  EXPECT_TRUE(result->reply.calls.empty());
  ASSERT_EQ(backend.asks.size(), 4u);
  // The inserted system message and the user's question make 2, and each of the three lookup
  // rounds adds an assistant and a user message, 6 more.
  EXPECT_EQ(backend.asks[3].messages.size(), 2u + 6u);
  EXPECT_EQ(result->prompt_tokens, 4u * 5u);
}

TEST(ToolsTurns, AskFailuresEndTheRequest) {
  // Both failing answers carry some text first, to show that a partial answer is never returned in
  // place of the error.
  ScriptedAnswer refused = text_answer("part");
  refused.error = ApiError{"the head is gone", ApiErrorKind::unavailable};
  ScriptedAnswer unfinished = text_answer("part");
  unfinished.unfinished = true;
  const std::string lookup = block("tavrin_tool_info", R"({"name":"t0"})");
  struct Case {
    ScriptedAnswer second;
    ApiError error;
  } cases[] = {
      {refused, {"the head is gone", ApiErrorKind::unavailable}},
      {unfinished, {std::string(kAnswerUnfinished), ApiErrorKind::internal}},
  };
  for (const auto& c : cases) {
    DialectBackend backend;
    // The failure comes on the second ask, after a lookup that worked, so the error must pass out
    // of the middle of the turns with its message and kind unchanged.
    backend.answers = {text_answer(lookup), c.second};
    auto result =
        run_tools(backend, {chat_message("user", "hi")}, {}, nine_tools(), {}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // The retry without tools fails the same way.
  DialectBackend backend;
  // An unusable block leads to the ask without tools, a different path from the lookup turns
  // above, so its unfinished answer is checked separately.
  backend.answers = {text_answer(block("unknown", "{}")), unfinished};
  auto result =
      run_tools(backend, {chat_message("user", "hi")}, {}, nine_tools(), {}, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorKind::internal);
}

}  // namespace
}  // namespace tavrin::api::tools_test
