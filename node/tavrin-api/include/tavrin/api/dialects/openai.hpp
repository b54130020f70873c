#pragma once
// The OpenAI-style model-serving routes: the model list, chat and text completions (plain, with
// tools by prompt, or in JSON mode; whole or as server-sent events) and embeddings. The pieces that
// the handlers are made of are declared here so that each can be tried on its own.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/dialects/tools.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

// GET "/v1/models", POST "/v1/chat/completions", POST "/v1/completions", POST "/v1/embeddings".
Router openai_router(ApiState state);

namespace openai {

// ----- Answers shared by every route -----

// The value as compact JSON with Content-Type "application/json".
Response json_reply(unsigned status, const Json& body);
// {"error":{"code":null,"message":...,"param":null,"type":...}}
Response openai_error(unsigned status, std::string_view type, std::string_view message);
// The error's kind decides the status and type; the message goes unchanged.
Response api_error_answer(const ApiError& error);
// The refusal of a requested model name (404 model_not_found, or 503 for a name of another model).
Response model_check_answer(const ModelCheck& check);
// {"completion_tokens":c,"prompt_tokens":p,"total_tokens":p+c}
Json usage_object(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);
// "data: " + the compact JSON + "\n\n"
std::string sse_data_line(const Json& chunk);
inline constexpr std::string_view kDoneLine = "data: [DONE]\n\n";

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_seconds();
// prefix + "-" + the seconds in hex + the low 16 bits of a process-wide counter as 4 hex digits.
std::string answer_id(std::string_view prefix);
// The id as it reads for given seconds and counter value.
std::string answer_id_text(std::string_view prefix, std::uint64_t seconds, std::uint64_t counter);

// What every object of one answer repeats.
struct AnswerContext {
  std::string id;
  std::string model;
  std::uint64_t created = 0;
};
AnswerContext new_answer_context(bool text_completion, std::string model);

// ----- Reading a completion request -----

// The sampling and length options; a refusal text otherwise.
std::variant<v1::AskRequest, std::string> read_options(const Json& body);
// The options, then "messages" into the request's conversation.
std::variant<v1::AskRequest, std::string> read_messages(const Json& body);
// The options, then "prompt".
std::variant<v1::AskRequest, std::string> read_prompt(const Json& body);

// The question of a knowledge search: the last user message's text ("" without one).
std::string knowledge_query(const Json& body);
// "[n] file, page <page>:\ntext"
std::string source_block(std::size_t number, const Json& hit);
// The system text that puts the hits before the conversation.
std::string knowledge_text(const std::vector<Json>& hits);

// ----- Answer objects -----

Json choice_object(bool text_completion, std::string_view text, bool delta,
                   std::optional<std::string_view> finish_reason);
// {"choices","created","id","model","object","usage"?}
Json chunk_object(const AnswerContext& context, bool text_completion, Json choices,
                  std::optional<Json> usage = std::nullopt);
// "stop" below the limit (0: 256), else "length".
std::string_view finish_reason(std::uint32_t generated_tokens, std::uint32_t max_tokens);

// What a stream of one answer keeps for its whole life.
struct StreamSettings {
  AnswerContext context;
  bool text_completion = false;
  std::uint32_t max_tokens = 0;
  bool include_usage = false;
};
// The chat stream's first event: the assistant's role with empty content (and the sources).
std::string role_event(const AnswerContext& context, const Json& sources);
// The events one item of the answer becomes, each a complete server-sent event; the final step
// and an error both end with the end line.
std::vector<std::string> step_events(const Answer<v1::AskResponse>& item,
                                     const StreamSettings& settings);

// The whole object of a plain answer.
Json whole_answer_object(const AnswerContext& context, bool text_completion, std::string_view text,
                         const v1::AskDone& done, std::uint32_t max_tokens, const Json& sources);
// A stream of the answer: 200 with the event-stream headers; the chat role event first, then the
// events of each item as it arrives.
Response stream_answer(CountedAnswer answer, StreamSettings settings, Json sources);
// A stream of events that were all made before the answer starts.
Response made_stream(std::vector<std::string> events);

// A finished text (JSON mode), whole or as its events.
Response json_answer(const AnswerContext& context, std::string_view text,
                     std::uint32_t prompt_tokens, std::uint32_t generated_tokens, bool stream,
                     bool include_usage, const Json& sources);

// [{"function":{"arguments":"<compact JSON text>","name"},"id","index","type":"function"}]
Json tool_calls_json(const std::vector<ToolCall>& calls);
// The final answer of tools by prompt, whole or as its events.
Response tool_answer(const AnswerContext& context, const ToolAnswer& answer,
                     std::uint32_t max_tokens, bool stream, bool include_usage);

// ----- Handlers -----

boost::asio::awaitable<Response> list_openai_models(ApiState state);
boost::asio::awaitable<Response> chat_completions(ApiState state, Request request,
                                                  bool text_completion);
boost::asio::awaitable<Response> create_embeddings(ApiState state, Request request);

// How the vectors of an embeddings answer are written: arrays of numbers, or the text that the
// official clients ask for by default, base64 of the components as little-endian 32-bit floats.
enum class VectorEncoding { floats, base64 };

// The embeddings answer of a result, the number a vector component is written as, and a vector's
// base64 text.
Json embeddings_object(const Embedded& result, VectorEncoding encoding = VectorEncoding::floats);
Json vector_component(float value);
std::string vector_base64(std::span<const float> vector);

}  // namespace openai
}  // namespace tavrin::api
