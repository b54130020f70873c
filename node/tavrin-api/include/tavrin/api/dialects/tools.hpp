#pragma once
// Tools by prompt: the cluster's models have no native function calling, so every dialect offers
// a request's tools in the conversation's system text and reads the model's calls back out of its
// plain answer. When the tools are many or large only their names and summaries are listed, and
// the model reads one tool's parameters by calling the node's own tool "tavrin_tool_info", which
// the node answers itself in further turns (four answers at most per request).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/dialects/shared.hpp"

namespace tavrin::api {

inline constexpr std::string_view kCatalogueTool = "tavrin_tool_info";

// One function offered to the model.
struct Tool {
  std::string name;
  std::string description;
  Json parameters;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoice {
  enum class Kind { automatic, required, none, named };
  Kind kind = Kind::automatic;
  std::string name;  // named only
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// A parsed answer: its text and the calls in the order they stand.
struct ToolReply {
  std::string content;
  std::vector<ToolCall> calls;
};

// The request's "tools" (OpenAI and Ollama form: an element's "function" member, else the element,
// with the parameters member "parameters"); the first bad element's message otherwise.
std::variant<std::vector<Tool>, std::string> read_tools(const Json& body);
// The Anthropic form: elements of another "type" than "custom" are skipped; "input_schema".
std::variant<std::vector<Tool>, std::string> read_anthropic_tools(const Json& body);
std::variant<Tool, std::string> read_tool(const Json& element, std::string_view parameters_key);
ToolChoice read_tool_choice(const Json& body);
ToolChoice read_anthropic_tool_choice(const Json& body);
// The request's "tavrin_tool_catalog" when it is a boolean.
std::optional<bool> read_catalogue_switch(const Json& body);

bool use_catalogue(const std::vector<Tool>& tools);
std::string tools_prompt(const std::vector<Tool>& tools, const ToolChoice& choice, bool short_form);
// {"description":...,"name":...,"parameters":...}
std::string tool_line(const Tool& tool);

std::optional<ToolCall> parse_tool_call(std::string_view text, std::string_view id_prefix);
ToolReply parse_tool_reply(std::string_view answer, const std::vector<Tool>& tools,
                           std::string_view id_prefix);
std::pair<std::vector<ToolCall>, std::vector<ToolCall>> split_catalogue_calls(
    std::vector<ToolCall> calls);
std::string answer_catalogue_call(const ToolCall& call, const std::vector<Tool>& tools);

// The Ollama form of calls: [{"function":{"arguments":...,"name":...}}].
Json ollama_tool_calls(const std::vector<ToolCall>& calls);

struct ToolAnswer {
  ToolReply reply;
  // Summed over every answer asked for, the retry included (saturating).
  std::uint32_t prompt_tokens = 0;
  std::uint32_t generated_tokens = 0;
  // The last answer's final step.
  v1::AskDone last;
};

// Runs the turns: asks with the tools text, answers catalogue calls, retries once without tools
// when an automatic choice left only unusable blocks. `settings` is the question without messages
// (model settings, stop list, key). Every answer is counted for `http_request`. With the choice
// `none` or no tools the question is asked once as it came and its text returned unchanged.
boost::asio::awaitable<Answer<ToolAnswer>> answer_with_tools(
    AskPort& ask_port, Conversation conversation, v1::AskRequest settings, std::vector<Tool> tools,
    ToolChoice choice, std::optional<bool> catalogue, std::string id_prefix,
    const Request& http_request);

}  // namespace tavrin::api
