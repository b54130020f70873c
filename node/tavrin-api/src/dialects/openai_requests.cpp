// Reading an OpenAI-style completion request: its options, its conversation or prompt, and the
// knowledge sources put in front of the conversation.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tavrin/api/dialects/openai.hpp"
#include "tavrin/common/trim.hpp"

namespace tavrin::api::openai {
namespace {

// Turns a parsed body into the question a model is asked, or into a refusal text for the client.
// The message and prompt readers both start from read_options and then add their own part; in
// their result the string alternative is the refusal, so callers test for it first. Several
// options of the wrong JSON type are passed over as if absent, while a bad conversation or prompt
// is refused. The knowledge functions work beside this on the raw body and the hits, before the
// messages are read.
constexpr std::string_view kMaxTokensRange = "max_tokens is out of range";
constexpr std::string_view kOneChoice =
    "one choice is answered at a time; for several paths agreeing on one answer, give tavrin_paths";
constexpr std::uint64_t kMostPaths = 64;

// A number written as a string, such as "5", gives null here and so reads as absent.
const Json* number_member(const Json& body, std::string_view key) {
  const Json* v = member(body, key);
  return v && v->is_number() ? v : nullptr;
}

// Only a non-negative integer as written counts.
std::optional<std::uint64_t> count_member(const Json& body, std::string_view key) {
  // 3 counts, while 3.0, -1 and "3" read as absent.
  const Json* v = member(body, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// The nearest float; beyond the float range the infinity of its sign (a plain cast is undefined
// there).
float to_float(double value) {
  constexpr double most = std::numeric_limits<float>::max();
  // 1e39 is above the largest float, about 3.4e38, and becomes infinity.
  if (value > most) return std::numeric_limits<float>::infinity();
  if (value < -most) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// substr stops at the end of a shorter text, which then compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Adds one message of the client's conversation; a refusal text otherwise.
std::optional<std::string> add_message(Conversation& conversation, const Json& message) {
  const Json* role_value = member(message, "role");
  if (!role_value || !role_value->is_string()) return std::string("a message has no role");
  std::string role = role_value->get<std::string>();
  // Any other role string is kept as the client wrote it; there is no list of allowed roles.
  if (role == "developer") role = "system";
  std::optional<std::string> content = message_content_text(member(message, "content"));
  if (!content) return std::string(kContentNotText);

  if (role == "assistant") {
    if (const Json* calls_value = member(message, "tool_calls");
        calls_value && calls_value->is_array()) {
      std::vector<ToolCall> calls;
      // Calls that cannot be read are left out, and the message itself stays.
      for (const auto& element : *calls_value)
        if (auto call = read_tool_call(element)) calls.push_back(std::move(*call));
      const std::string written = render_tool_calls(calls);
      // The calls become part of the assistant's text, on a new line after any content. When no
      // call was readable, the content is left alone.
      if (!written.empty()) *content = content->empty() ? written : *content + "\n" + written;
    }
  } else if (role == "tool") {
    std::string wrapped = wrap_tool_response(*content);
    // Results of one turn's calls go back together, in one user message.
    if (!conversation.empty() && conversation.back().role == "user" &&
        starts_with(conversation.back().content, "<tool_response>")) {
      conversation.back().content += "\n" + wrapped;
      return std::nullopt;
    }
    conversation.push_back(chat_message("user", std::move(wrapped)));
    return std::nullopt;
  }
  conversation.push_back(chat_message(std::move(role), std::move(*content)));
  return std::nullopt;
}

}  // namespace

std::variant<v1::AskRequest, std::string> read_options(const Json& body) {
  v1::AskRequest request;
  const Json* limit = number_member(body, "max_completion_tokens");
  // The older name is read only when max_completion_tokens is absent or not a number.
  if (!limit) limit = number_member(body, "max_tokens");
  if (limit) {
    const double value = limit->get<double>();
    // The upper bound is the largest 32-bit unsigned value, which keeps the cast below defined;
    // the negated form would refuse NaN too. Fractions are cut off: 10.7 becomes 10, and 0.5
    // becomes 0, which finish_reason treats as a limit of 256.
    if (!(value >= 0.0 && value <= 4294967295.0)) return std::string(kMaxTokensRange);
    request.max_tokens = static_cast<std::uint32_t>(value);
  }
  if (auto n = count_member(body, "n"); n && *n > 1) return std::string(kOneChoice);
  if (const Json* t = number_member(body, "temperature"))
    request.temperature = to_float(t->get<double>());
  if (auto seed = count_member(body, "seed")) request.seed = *seed;
  // Capped before the cast, not refused: 100 becomes 64, and 4294967297 also becomes 64 where a
  // cast first would have wrapped it to 1.
  if (auto paths = count_member(body, "tavrin_paths"))
    request.paths = static_cast<std::uint32_t>(std::min(*paths, kMostPaths));
  request.stop = read_stop_words(member(body, "stop"));
  return request;
}

std::variant<v1::AskRequest, std::string> read_messages(const Json& body) {
  auto options = read_options(body);
  // Both functions return the same variant type, so the refusal passes through unchanged.
  if (std::holds_alternative<std::string>(options)) return options;
  v1::AskRequest request = std::get<v1::AskRequest>(std::move(options));
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return std::string("messages is required");
  if (messages->empty()) return std::string("messages is empty");
  // Order matters, since add_message looks at the last message added to join tool results. The
  // first refusal ends the reading, and the partly filled request is dropped.
  for (const auto& message : *messages)
    if (auto refusal = add_message(request.messages, message)) return std::move(*refusal);
  return request;
}

std::variant<v1::AskRequest, std::string> read_prompt(const Json& body) {
  auto options = read_options(body);
  if (std::holds_alternative<std::string>(options)) return options;
  v1::AskRequest request = std::get<v1::AskRequest>(std::move(options));
  const Json* prompt = member(body, "prompt");
  if (prompt && prompt->is_string()) {
    request.prompt = prompt->get<std::string>();
  } else if (prompt && prompt->is_array()) {
    // ["a"] is read like "a"; an empty list and a list of two are both refused here.
    if (prompt->size() != 1) return std::string("one prompt is answered at a time");
    if (!prompt->front().is_string()) return std::string("the prompt is not text");
    request.prompt = prompt->front().get<std::string>();
  } else {
    return std::string("prompt is required");
  }
  return request;
}

std::string knowledge_query(const Json& body) {
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return {};
  // Walks from the end, so the latest user message supplies the query and earlier questions play
  // no part.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const Json* role = member(*it, "role");
    if (!role || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    const Json* content = member(*it, "content");
    // A latest user message without content ends the search with an empty query, which means no
    // knowledge lookup; older messages are not tried.
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string query;
    const std::vector<std::string> texts = content_texts(*content);
    // Text parts are joined with one space: "What is" and "this?" give "What is this?".
    for (std::size_t i = 0; i < texts.size(); ++i) query += (i ? " " : "") + texts[i];
    return query;
  }
  return {};
}

std::string source_block(std::size_t number, const Json& hit) {
  auto text_of = [&](std::string_view key) {
    const Json* v = member(hit, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // The page is written as JSON, so 3 gives "page 3" and a missing page gives "page null". A
  // missing file or text leaves its place empty.
  const Json* page = member(hit, "page");
  return fmt::format("[{}] {}, page {}:\n{}", number, text_of("file"),
                     compact(page ? *page : Json(nullptr)), text_of("text"));
}

std::string knowledge_text(const std::vector<Json>& hits) {
  std::string text =
      "Answer from the sources below alone, in the language of the question. After each fact, "
      "write the number of "
      "its source in brackets, like [1]. If the sources do not hold the answer, say so, and do not "
      "make one up.\n\n"
      "Sources:\n";
  // Numbers start at 1, to agree with the [1] form the instruction asks for. The blank line goes
  // between blocks, not after the last.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) text += "\n\n";
    text += source_block(i + 1, hits[i]);
  }
  return text;
}

}  // namespace tavrin::api::openai
