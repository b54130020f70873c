#pragma once
// The Anthropic-style model-serving route, POST "/v1/messages": a Messages body read into a
// question for the cluster's running model, answered whole as one message object or as a stream of
// server-sent events, or through the tool loop when the body offers tools. Every failure answers
// in the Anthropic error form, {"error":{"message":...,"type":...},"type":"error"}.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/dialects/tools.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

Router anthropic_router(ApiState state);

// ----- Requests -----

// The handler of POST "/v1/messages": reads the body, checks the model, applies its style and
// answers by one of the three paths.
boost::asio::awaitable<Response> handle_messages(ApiState state, Request request);

// The question a Messages body asks: the system text and the messages flattened to text,
// max_tokens, temperature and stop words; otherwise the sentence that refuses the body.
std::expected<v1::AskRequest, std::string> parse_messages_request(const Json& body);

// A "content" (or "system") value as text: a string itself; an array of "text", "tool_use" and
// "tool_result" blocks joined into one text; the refusal for anything else.
std::expected<std::string, std::string> content_to_text(const Json& content);

// "msg_" + the Unix seconds in hexadecimal + four hexadecimal digits of a process-wide counter.
std::string message_id();
std::string format_message_id(std::uint64_t unix_seconds, std::uint64_t count);

// ----- Errors -----

// "invalid_request_error", "not_found_error", "permission_error", "api_error" or
// "overloaded_error".
std::string_view anthropic_error_type(ApiErrorKind kind);
// The error answer: the status, Content-Type "application/json" and the error body.
Response anthropic_error(unsigned status, std::string_view type, std::string_view message);
// The error answer of an error's kind: its status and type.
Response anthropic_error(const ApiError& error);

// ----- Answers -----

// "end_turn", "max_tokens" (the generated tokens reached the limit) or "tool_use".
std::string_view stop_reason(bool has_tool_calls, std::uint32_t generated_tokens,
                             std::uint32_t max_tokens);

// The message object; "stop_reason" none writes null (the opening event's message).
Json message_object(std::string_view id, std::string_view model, Json content,
                    std::optional<std::string_view> stop, std::uint32_t input_tokens,
                    std::uint32_t output_tokens);
Json text_block(std::string_view text);
Json tool_use_block(const ToolCall& call);

// One event: "event: {name}\ndata: {compact JSON}\n\n".
std::string sse_event(std::string_view name, const Json& data);
std::string message_start_event(std::string_view id, std::string_view model,
                                std::uint32_t input_tokens);
// A text block opens with an empty text; a tool-use block with an empty "input".
std::string text_block_start_event(std::size_t index);
std::string tool_use_block_start_event(std::size_t index, const ToolCall& call);
std::string text_delta_event(std::size_t index, std::string_view text);
std::string input_json_delta_event(std::size_t index, const Json& arguments);
std::string content_block_stop_event(std::size_t index);
std::string message_delta_event(std::string_view stop, std::uint32_t output_tokens);
std::string message_stop_event();
std::string error_event(const ApiError& error);

// The events of one item of an answer stream: a piece's delta; after the final step the block's
// stop, the message delta and the message stop; an error's event; nothing for the other steps.
std::string messages_stream_step(const Answer<v1::AskResponse>& item, std::uint32_t max_tokens);

// Reads the answer to its final step and answers the whole message, or the error.
boost::asio::awaitable<Response> messages_answer(CountedAnswer answer, std::string id,
                                                 std::string model, std::uint32_t max_tokens);
// The event-stream answer: the opening events at once, then the events of each item as it comes.
Response messages_event_stream(CountedAnswer answer, std::string id, std::string model,
                               std::uint32_t max_tokens);

// The question answered through the tools by prompt, whole or as the full list of events sent at
// once; an error of any ask is an error answer, also when a stream was asked for.
struct MessagesToolRequest {
  v1::AskRequest question;
  std::string id;
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<Tool> tools;
  ToolChoice choice;
  bool stream = false;
  std::optional<bool> catalogue;
};
boost::asio::awaitable<Response> messages_tool_loop(AskPort& ask_port, MessagesToolRequest ask,
                                                    const Request& http_request);
// The events of a finished answer of the tool loop, built whole.
std::string messages_tool_events(std::string_view id, std::string_view model,
                                 const ToolAnswer& answer, std::uint32_t max_tokens);

}  // namespace tavrin::api
