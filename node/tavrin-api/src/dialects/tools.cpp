// Tools by prompt: the tool list and choice of a request, the system text that offers the tools,
// reading calls out of a plain answer, and the turns in which the node answers the model's
// catalogue calls itself.
#include "tavrin/api/dialects/tools.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "tavrin/common/trim.hpp"

namespace tavrin::api {
namespace {

// The tags that parse_tool_reply searches for. They are also written out in kPromptEnd, in
// render_tool_call and in the stop words of answer_with_tools, and all of these have to agree.
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

constexpr std::string_view kPromptStart = "You may call one or more functions to answer the user. ";
constexpr std::string_view kFullListing =
    "The functions are described within <tools></tools>:\n<tools>\n";
// The function named in this text has to be kCatalogueTool. Otherwise the look-ups the prompt asks
// for would be taken for calls of a function that was not offered.
constexpr std::string_view kShortListing =
    "The functions are named within <tools></tools>; to see a function's parameters before calling "
    "it, call "
    "tavrin_tool_info with {\"name\": <function-name>}:\n<tools>\n";
// The form asked for here, a JSON object with "name" and "arguments", is what parse_tool_call
// reads.
constexpr std::string_view kPromptEnd =
    "</tools>\n\nFor each function call, write a JSON object with the function's name and "
    "arguments within "
    "<tool_call></tool_call> tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>\nUse only the functions listed. When none of them helps, "
    "answer in words "
    "with no <tool_call> at all.\n";

// More tools than this, or descriptions and schemas of this many bytes, are listed by name only.
constexpr std::size_t kFullListingTools = 8;
// This limit applies once it is reached, while the tool count has to be exceeded: 8 tools with
// 5999 bytes are still listed in full.
constexpr std::size_t kShortListingBytes = 6000;
// Turns 0 to kLastTurn: four answers at most per request.
constexpr int kLastTurn = 3;
// A client that forced a call gets one, or an error: the model is asked at most this often, as
// JSON mode asks for its JSON.
constexpr int kForcedAttempts = 2;

// Whether the calls are what a forced choice asks for: any call of an offered function for
// "required", a call of the named one (or a look-up on the way to it) for a name.
bool calls_as_forced(const std::vector<ToolCall>& calls, const ToolChoice& choice) {
  // Calls of functions that were not offered are already gone, since parse_tool_reply leaves them
  // in the text. A catalogue look-up counts here too.
  if (choice.kind == ToolChoice::Kind::required) return !calls.empty();
  return std::any_of(calls.begin(), calls.end(), [&](const ToolCall& c) {
    return c.name == choice.name || c.name == kCatalogueTool;
  });
}

// Every parsed call takes the next number; ids use its low 24 bits.
std::atomic<std::uint64_t> call_counter{0};

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The schema of a function without parameters, so that a listed tool has a schema even when the
// client sent none.
Json default_parameters() { return Json{{"properties", Json::object()}, {"type", "object"}}; }

// The description up to and including the period of its first ". ", or up to its first line feed
// when that comes earlier.
std::string summary(std::string_view description) {
  // A period counts only with a space after it, so the one in "1.5" does not end the summary.
  // "Reads a file. Slow." gives "Reads a file."; with neither mark found, line_end is npos and the
  // whole text is returned.
  const std::string_view text = trim_unicode(description);
  const std::size_t period = text.find(". ");
  const std::size_t line_end = text.find('\n');
  if (period != std::string_view::npos && (line_end == std::string_view::npos || period < line_end))
    return std::string(text.substr(0, period + 1));
  return std::string(text.substr(0, line_end));
}

// Names are compared exactly, case included. The catalogue's own function is accepted whether or
// not the prompt used the short listing.
bool offered(std::string_view name, const std::vector<Tool>& tools) {
  return name == kCatalogueTool ||
         std::any_of(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
}

// The string alternative is an error message, and one bad tool fails the whole list. A missing
// "tools", or one that is not an array, is simply no tools.
std::variant<std::vector<Tool>, std::string> read_tool_list(const Json& body, bool anthropic) {
  std::vector<Tool> out;
  const Json* tools = member(body, "tools");
  if (!tools || !tools->is_array()) return out;
  for (const Json& element : *tools) {
    if (anthropic) {
      const Json* type = member(element, "type");
      // Only tools that the client defines itself are taken here; those with another type are
      // skipped without an error. A tool with no type counts as custom.
      if (type && type->is_string() && type->get_ref<const std::string&>() != "custom") continue;
    }
    // The definition is read from the "function" object when there is one and from the element
    // itself otherwise, so both the nested and the flat form work.
    const Json* function = anthropic ? nullptr : member(element, "function");
    auto tool =
        read_tool(function ? *function : element, anthropic ? "input_schema" : "parameters");
    if (auto* error = std::get_if<std::string>(&tool)) return std::move(*error);
    out.push_back(std::move(std::get<Tool>(tool)));
  }
  return out;
}

void add_stop(std::vector<std::string>& stop, std::string_view text) {
  if (std::find(stop.begin(), stop.end(), text) == stop.end()) stop.emplace_back(text);
}

}  // namespace

std::variant<std::vector<Tool>, std::string> read_tools(const Json& body) {
  return read_tool_list(body, false);
}

std::variant<std::vector<Tool>, std::string> read_anthropic_tools(const Json& body) {
  return read_tool_list(body, true);
}

std::variant<Tool, std::string> read_tool(const Json& element, std::string_view parameters_key) {
  const Json* name = member(element, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::string("a tool has no name");
  Tool tool;
  tool.name = name->get<std::string>();
  // The name is reserved because split_catalogue_calls goes by name alone: calls of a client's
  // tool with this name would be answered here and not reach the client. The returned string is
  // the error alternative.
  if (tool.name == kCatalogueTool) return tool.name + " is the node's own tool's name";
  if (const Json* d = member(element, "description"); d && d->is_string())
    tool.description = d->get<std::string>();
  // The schema is passed on as it came, without a check of its contents; the default stands in
  // only when the key is absent.
  const Json* parameters = member(element, parameters_key);
  tool.parameters = parameters ? *parameters : default_parameters();
  return tool;
}

// Reads a word or an object that names a function. Anything not recognised, "auto" included, gives
// the default choice and no error.
ToolChoice read_tool_choice(const Json& body) {
  const Json* choice = member(body, "tool_choice");
  if (!choice || choice->is_null()) return {};
  if (choice->is_string()) {
    const auto& text = choice->get_ref<const std::string&>();
    if (text == "none") return {ToolChoice::Kind::none, {}};
    if (text == "required") return {ToolChoice::Kind::required, {}};
    return {};
  }
  if (const Json* name = at_pointer(*choice, "/function/name"); name && name->is_string())
    return {ToolChoice::Kind::named, name->get<std::string>()};
  return {};
}

// Maps the other dialect's words to the same kinds: "any" becomes required, and "tool" with a name
// becomes named. The rest of the code sees no difference between the dialects.
ToolChoice read_anthropic_tool_choice(const Json& body) {
  const Json* choice = member(body, "tool_choice");
  const Json* type = choice ? member(*choice, "type") : nullptr;
  if (!type || !type->is_string()) return {};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "any") return {ToolChoice::Kind::required, {}};
  if (kind == "none") return {ToolChoice::Kind::none, {}};
  if (kind == "tool") {
    const Json* name = member(*choice, "name");
    if (name && name->is_string()) return {ToolChoice::Kind::named, name->get<std::string>()};
    // A "tool" choice without a usable name still demands a call, so it is kept as a demand for
    // any function.
    return {ToolChoice::Kind::required, {}};
  }
  return {};
}

// With nullopt the client has not chosen, and answer_with_tools lets use_catalogue decide. A false
// therefore has to stay distinct from a missing flag.
std::optional<bool> read_catalogue_switch(const Json& body) {
  const Json* flag = member(body, "tavrin_tool_catalog");
  if (flag && flag->is_boolean()) return flag->get<bool>();
  return std::nullopt;
}

// Decides by the number of tools first, then by the size of what the full listing would print:
// nine small tools give the short form, and so do three with 2000 bytes each.
bool use_catalogue(const std::vector<Tool>& tools) {
  if (tools.size() > kFullListingTools) return true;
  std::size_t bytes = 0;
  for (const auto& tool : tools) bytes += tool.description.size() + compact(tool.parameters).size();
  return bytes >= kShortListingBytes;
}

// Used for the full listing and for the answer to a look-up, so the model sees a function
// described in the same way on either path.
std::string tool_line(const Tool& tool) {
  Json line = Json::object();
  line["description"] = tool.description;
  line["name"] = tool.name;
  line["parameters"] = tool.parameters;
  return compact(line);
}

// Builds the opening, the list and the rules for calls, in that order. A sentence for a forced
// choice comes last, after the general rule that allows an answer in words.
std::string tools_prompt(const std::vector<Tool>& tools, const ToolChoice& choice,
                         bool short_form) {
  std::string text(kPromptStart);
  text += short_form ? kShortListing : kFullListing;
  for (const auto& tool : tools) {
    if (short_form)
      text += "- " + tool.name + ": " + summary(tool.description) + "\n";
    else
      text += tool_line(tool) + "\n";
  }
  text += kPromptEnd;
  if (choice.kind == ToolChoice::Kind::required)
    text += "Answer this turn with at least one function call.\n";
  if (choice.kind == ToolChoice::Kind::named)
    text += "Answer this turn by calling the function " + choice.name + ".\n";
  return text;
}

// Needs an object with a string "name"; everything else is lenient. Whether the function was
// offered is left to the caller.
std::optional<ToolCall> parse_tool_call(std::string_view text, std::string_view id_prefix) {
  // parse_client_json reads nesting deeper than the client limit as not JSON.
  const auto value = parse_client_json(text);
  if (!value) return std::nullopt;
  const Json* name = member(*value, "name");
  if (!name || !name->is_string()) return std::nullopt;
  ToolCall call;
  call.name = name->get<std::string>();
  const Json* arguments = member(*value, "arguments");
  // Some models write the key "parameters" instead; it is used only when "arguments" is absent.
  if (!arguments) arguments = member(*value, "parameters");
  call.arguments = call_arguments(arguments);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Relaxed order is enough, since only the number itself has to be distinct and no other data is
  // handed over with it. The mask makes it fit the six hex digits below and lets it wrap after
  // 16777216 calls, with the seconds in front to tell the rounds apart.
  const std::uint64_t number = call_counter.fetch_add(1, std::memory_order_relaxed) & 0xffffffu;
  // With the prefix "p-", second 255 and number 10 the id is "p-ff00000a".
  call.id = fmt::format("{}{:x}{:06x}", id_prefix,
                        seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0, number);
  return call;
}

// Collects the tagged blocks first and tries the whole text as one bare call only if none was
// usable. A reply with calls has only the text before its first block as content; a reply without
// calls keeps its full text, trimmed.
ToolReply parse_tool_reply(std::string_view answer, const std::vector<Tool>& tools,
                           std::string_view id_prefix) {
  ToolReply reply;
  std::string kept;
  std::size_t first_block = std::string_view::npos;
  std::size_t at = 0;
  while (at <= answer.size()) {
    const std::size_t open = answer.find(kOpenTag, at);
    if (open == std::string_view::npos) {
      // After a closing tag at the very end, at equals the size of the answer. That is still a
      // valid start for substr and adds nothing.
      kept += answer.substr(at);
      break;
    }
    if (first_block == std::string_view::npos) first_block = open;
    kept += answer.substr(at, open - at);
    const std::size_t body_start = open + kOpenTag.size();
    const std::size_t close = answer.find(kCloseTag, body_start);
    // An answer can end before its closing tag, and then all that remains is the body, so a last
    // call that lacks only the tag is still read.
    const std::string_view body = answer.substr(
        body_start, close == std::string_view::npos ? std::string_view::npos : close - body_start);
    // One past the size ends the loop after an unclosed block. The size itself would not, because
    // the condition allows it.
    at = close == std::string_view::npos ? answer.size() + 1 : close + kCloseTag.size();
    auto call = parse_tool_call(trim_unicode(body), id_prefix);
    if (call && offered(call->name, tools)) {
      reply.calls.push_back(std::move(*call));
    } else {
      // A block that is not a usable call goes back into the text with its tags. The opening tag
      // left there is how answer_with_tools notices that the model tried to call and failed.
      kept += kOpenTag;
      kept += body;
      kept += kCloseTag;
    }
  }
  if (!reply.calls.empty()) {
    // Text between and after the blocks is dropped. The cut is at the first opening tag, even if
    // that block was not the usable one.
    reply.content = trimmed(answer.substr(0, first_block));
    return reply;
  }
  // A bare call, perhaps in a code fence.
  std::string_view bare = trim_unicode(kept);
  while (bare.starts_with(kJsonFence)) bare.remove_prefix(kJsonFence.size());
  while (bare.starts_with(kFence)) bare.remove_prefix(kFence.size());
  while (bare.ends_with(kFence)) bare.remove_suffix(kFence.size());
  // Removing the fences leaves the line feeds that stood inside them, so the text is trimmed again
  // before the test for a brace.
  bare = trim_unicode(bare);
  // Only a text that starts as a JSON object is tried. An object naming no offered function stays
  // an ordinary answer, which lets the model reply with JSON of its own.
  if (bare.starts_with('{')) {
    if (auto call = parse_tool_call(bare, id_prefix); call && offered(call->name, tools)) {
      reply.calls.push_back(std::move(*call));
      return reply;
    }
  }
  reply.content = trimmed(kept);
  return reply;
}

// The first list holds the look-ups answered here and the second the calls meant for the client.
// Each keeps the order in which the model wrote them.
std::pair<std::vector<ToolCall>, std::vector<ToolCall>> split_catalogue_calls(
    std::vector<ToolCall> calls) {
  std::pair<std::vector<ToolCall>, std::vector<ToolCall>> out;
  for (auto& call : calls)
    (call.name == kCatalogueTool ? out.first : out.second).push_back(std::move(call));
  return out;
}

std::string answer_catalogue_call(const ToolCall& call, const std::vector<Tool>& tools) {
  const Json* name = member(call.arguments, "name");
  const std::string wanted = name && name->is_string() ? name->get<std::string>() : std::string();
  for (const auto& tool : tools)
    if (tool.name == wanted) return tool_line(tool);
  // An unknown or missing name is answered with an error text for the model rather than failing
  // the request, so the model can go on from it. A missing name is the empty string, which no tool
  // read by read_tool has.
  return compact(Json{{"error", "no function is named " + wanted}});
}

// Arguments go out as a JSON value and not as text, and the call's id is left out.
Json ollama_tool_calls(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    Json function = Json::object();
    function["arguments"] = call.arguments;
    function["name"] = call.name;
    Json entry = Json::object();
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

// Asks, reads the reply and then either finishes or adds messages and asks again. Conversation and
// settings are its own copies, changed as it goes; the port and the HTTP request are only
// referenced and must outlive the coroutine.
boost::asio::awaitable<Answer<ToolAnswer>> answer_with_tools(
    AskPort& ask_port, Conversation conversation, v1::AskRequest settings, std::vector<Tool> tools,
    ToolChoice choice, std::optional<bool> catalogue, std::string id_prefix,
    const Request& http_request) {
  ToolAnswer out;
  // Has to run after every answer, the discarded ones included: the token counts add up over all
  // turns, while last keeps only the latest done step.
  const auto take_counts = [&out](const CollectedAnswer& answer) {
    out.prompt_tokens = add_tokens(out.prompt_tokens, answer.done.prompt_tokens);
    out.generated_tokens = add_tokens(out.generated_tokens, answer.done.generated_tokens);
    out.last = answer.done;
  };

  // The question as it came serves the retry without tools (and a request that offers none).
  v1::AskRequest plain = build_ask_request(conversation, settings);
  // Without tools the text is returned exactly as it came, neither trimmed nor searched for calls.
  if (choice.kind == ToolChoice::Kind::none || tools.empty()) {
    auto answer = co_await collect_answer(ask_port, std::move(plain), http_request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    take_counts(*answer);
    out.reply.content = std::move(answer->text);
    co_return out;
  }

  // Added after plain was built, so the plain question keeps only the client's stop words. The
  // first stops the model from inventing a function's result. The second ends the answer at a
  // blank line after a call, while calls separated by a single line feed can go on.
  add_stop(settings.stop, "<tool_response>");
  add_stop(settings.stop, "</tool_call>\n\n");
  // The client's switch wins in both directions; the size of the list decides only when there is
  // none.
  const bool short_form = catalogue.value_or(use_catalogue(tools));
  // Done once before the loop, so each later turn carries the same prompt without repeating it.
  // The list stands in front of the client's own system text.
  put_system_text(conversation, tools_prompt(tools, choice, short_form), "\n");

  const bool forced =
      choice.kind == ToolChoice::Kind::required || choice.kind == ToolChoice::Kind::named;
  // Counted over the whole request: a turn with a look-up in between does not reset it.
  int misses = 0;
  for (int turn = 0;; ++turn) {
    v1::AskRequest question = build_ask_request(conversation, settings);
    auto answer = co_await collect_answer(ask_port, std::move(question), http_request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    take_counts(*answer);
    ToolReply reply = parse_tool_reply(answer->text, tools, id_prefix);

    if (forced && !calls_as_forced(reply.calls, choice)) {
      const std::string wanted = choice.kind == ToolChoice::Kind::named
                                     ? "the function " + choice.name
                                     : std::string("a function");
      // The first miss leads to a correction and another turn, the second to the error. The
      // message says "twice" in words, so it has to change along with kForcedAttempts.
      if (++misses == kForcedAttempts)
        co_return std::unexpected(ApiError{"the model did not call " + wanted +
                                               " as tool_choice asks, twice; try a "
                                               "larger model or leave the choice to it",
                                           ApiErrorKind::failed_precondition});
      // The failed answer goes in before the correction, so the model sees what "that" refers to
      // and the roles keep alternating. The text can be moved because the reply holds its own
      // copies.
      conversation.push_back(chat_message("assistant", std::move(answer->text)));
      conversation.push_back(chat_message(
          "user", "That does not call " + wanted + ". Answer again with the call alone."));
      continue;
    }

    if (reply.calls.empty()) {
      // Only unusable blocks: without a demand for calls, the question is asked again plainly.
      if (choice.kind == ToolChoice::Kind::automatic &&
          reply.content.find(kOpenTag) != std::string::npos) {
        // The plain question can be moved here since this branch always returns. Its answer is not
        // searched for calls again.
        auto retry = co_await collect_answer(ask_port, std::move(plain), http_request);
        if (!retry) co_return std::unexpected(std::move(retry.error()));
        take_counts(*retry);
        out.reply.content = trimmed(retry->text);
        co_return out;
      }
      out.reply = std::move(reply);
      co_return out;
    }

    // When a reply mixes both kinds, the look-ups come first: the other calls are not kept, and
    // the model is asked again once it has seen the parameters.
    auto [lookups, others] = split_catalogue_calls(std::move(reply.calls));
    // Without look-ups the reply is finished. On turn kLastTurn any look-ups are left out and the
    // client gets only its own calls, of which there may be none.
    if (lookups.empty() || turn == kLastTurn) {
      out.reply.content = std::move(reply.content);
      out.reply.calls = std::move(others);
      co_return out;
    }
    std::string answers;
    for (const auto& lookup : lookups) {
      if (!answers.empty()) answers += '\n';
      answers += wrap_tool_response(answer_catalogue_call(lookup, tools));
    }
    // The turn is written from the parsed look-ups and not from the model's raw text, so words and
    // other calls around them do not enter the history. The answers follow in one user message, in
    // the same order.
    conversation.push_back(chat_message("assistant", render_tool_calls(lookups)));
    conversation.push_back(chat_message("user", std::move(answers)));
  }
}

}  // namespace tavrin::api
