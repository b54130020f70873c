#pragma once
// JSON mode: a client asks for one JSON object, or JSON that fits a JSON Schema. The models cannot
// be held to it while they write, so the node asks in words, checks the answer with its own small
// schema checker, asks once more with the reason when it fails, and hands on the parsed value
// written again as compact JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/dialects/shared.hpp"

namespace tavrin::api {

struct JsonAsk {
  enum class Kind { text, object, schema, invalid };
  Kind kind = Kind::text;
  Json schema;        // schema
  std::string error;  // invalid: the refusal for the client
};

// The OpenAI "response_format" and the Ollama "format".
JsonAsk read_response_format(const Json& body);
JsonAsk read_format(const Json& body);
std::string json_instruction(const JsonAsk& ask);

// The value the answer holds, or what is wrong with it.
std::variant<Json, std::string> check_json_answer(std::string_view answer, const JsonAsk& ask);
// None when the value fits, else the first error's text; `path` names the value's place.
std::optional<std::string> validate_json(const Json& value, const Json& schema,
                                         const std::string& path);

struct JsonAnswer {
  std::string text;  // the value as compact JSON
  std::uint32_t prompt_tokens = 0;
  std::uint32_t generated_tokens = 0;
  v1::AskDone last;
};

// Two attempts at most; after two failures `failed_precondition` with the second failure's text.
// A `text` ask is asked once and its text returned unchanged; an `invalid` one is refused as
// `invalid_argument` with its text.
boost::asio::awaitable<Answer<JsonAnswer>> answer_with_json(AskPort& ask_port,
                                                            Conversation conversation,
                                                            v1::AskRequest settings, JsonAsk ask,
                                                            const Request& http_request);

}  // namespace tavrin::api
