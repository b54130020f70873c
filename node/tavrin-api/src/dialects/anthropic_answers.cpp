// The Anthropic-style answers: the message object, the server-sent events, the whole answer, the
// event stream and the tool loop's answer.
#include <memory>
#include <utility>

#include "tavrin/api/dialects/anthropic.hpp"

namespace tavrin::api {
namespace {

// Turns answers from the model into Messages replies, either as one JSON object or as server-sent
// events. Plain answers are read step by step: messages_answer gathers them into one body, while
// messages_event_stream shares an EventStream between open_events, which reads the first step, and
// next_events, which sends the rest. Tool answers arrive complete from answer_with_tools, so
// messages_tool_loop writes its events in one go. Both event paths use the same event builders and
// must keep their order: message start, blocks, message delta, message stop.
Json usage_json(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  return Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
}

// Sets the headers only. The caller supplies the events, either as a finished body or through the
// opening and stream callbacks.
Response event_stream_response() {
  Response response;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.headers.emplace_back("cache-control", "no-cache");
  return response;
}

// The event stream while the HTTP server sends it.
struct EventStream {
  // Empty once the answer has ended or failed; next_events takes that as the end of the body.
  std::optional<CountedAnswer> answer;
  std::uint32_t max_tokens = 0;
  // Events that are ready but not yet sent. open_events adds the first step to them, and
  // next_events sends them as one chunk.
  std::string opening;
};

// The next chunk of the event stream: the opening events, then the events of each item; the body
// ends when the answer ends, after its final step, or after an error.
boost::asio::awaitable<std::optional<std::string>> next_events(
    std::shared_ptr<EventStream> stream) {
  // The exchange leaves the opening empty, so it goes out once and later calls move on to the
  // answer.
  if (!stream->opening.empty()) co_return std::exchange(stream->opening, std::string());
  while (stream->answer) {
    auto reading = stream->answer->next();
    std::optional<Answer<v1::AskResponse>> item = co_await std::move(reading);
    if (!item) break;
    std::string events = messages_stream_step(*item, stream->max_tokens);
    // The answer is dropped before its last events are returned, so those events still go out and
    // the following call finds nothing to read and ends the body.
    if (!item->has_value() || (*item)->done()) stream->answer.reset();
    // A step that yields no events is skipped and the loop reads on, so no empty chunk is
    // returned.
    if (!events.empty()) co_return events;
  }
  stream->answer.reset();
  co_return std::nullopt;
}

// The first step, read before the stream's head goes out: a question refused before it runs (a
// prompt longer than the model's context, no room) is answered with its own status and error
// body; any step is sent after the opening events.
boost::asio::awaitable<std::optional<Response>> open_events(std::shared_ptr<EventStream> stream) {
  if (!stream->answer) co_return std::nullopt;
  auto reading = stream->answer->next();
  std::optional<Answer<v1::AskResponse>> item = co_await std::move(reading);
  if (!item) {
    stream->answer.reset();
    co_return std::nullopt;
  }
  // Returning a response here replaces the stream, which is still possible because nothing has
  // been sent.
  if (!item->has_value()) {
    stream->answer.reset();
    co_return anthropic_error(item->error());
  }
  // Appended after the message and block starts, which a client must see before the first delta.
  stream->opening += messages_stream_step(*item, stream->max_tokens);
  // If the first step is also the last, the opening already holds the complete message and
  // next_events has only that to send.
  if ((*item)->done()) stream->answer.reset();
  co_return std::nullopt;
}

// The tool loop's content: the text (left out when calls came with no text), then the calls.
Json tool_answer_content(const ToolReply& reply) {
  Json content = Json::array();
  // With neither text nor calls an empty text block is still added, so the content has at least
  // one block. messages_tool_events uses the same condition; change both together, or streamed and
  // whole answers will differ.
  if (reply.calls.empty() || !reply.content.empty()) content.push_back(text_block(reply.content));
  for (const auto& call : reply.calls) content.push_back(tool_use_block(call));
  return content;
}

}  // namespace

// Tool calls win even when the limit was reached. Otherwise the count decides: with a limit of
// 256, 256 tokens give "max_tokens" and 255 give "end_turn".
std::string_view stop_reason(bool has_tool_calls, std::uint32_t generated_tokens,
                             std::uint32_t max_tokens) {
  if (has_tool_calls) return "tool_use";
  return generated_tokens >= max_tokens ? "max_tokens" : "end_turn";
}

Json text_block(std::string_view text) { return Json{{"text", text}, {"type", "text"}}; }

Json tool_use_block(const ToolCall& call) {
  return Json{
      {"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}};
}

// No stop value gives a JSON null, as message_start_event needs for a message that has not
// finished. stop_sequence is null in every message built here.
Json message_object(std::string_view id, std::string_view model, Json content,
                    std::optional<std::string_view> stop, std::uint32_t input_tokens,
                    std::uint32_t output_tokens) {
  Json message;
  message["content"] = std::move(content);
  message["id"] = id;
  message["model"] = model;
  message["role"] = "assistant";
  message["stop_reason"] = stop ? Json(*stop) : Json(nullptr);
  message["stop_sequence"] = nullptr;
  message["type"] = "message";
  message["usage"] = usage_json(input_tokens, output_tokens);
  return message;
}

// ----- Events -----

std::string sse_event(std::string_view name, const Json& data) {
  // In server-sent events a blank line closes an event, hence the two line breaks at the end. The
  // data must stay on one line, since a raw line break would split the field.
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += compact(data);
  out += "\n\n";
  return out;
}

// Sends the message with empty content and zero output tokens; the blocks and the final count
// follow in later events.
std::string message_start_event(std::string_view id, std::string_view model,
                                std::uint32_t input_tokens) {
  return sse_event(
      "message_start",
      Json{{"message", message_object(id, model, Json::array(), std::nullopt, input_tokens, 0)},
           {"type", "message_start"}});
}

std::string text_block_start_event(std::size_t index) {
  return sse_event(
      "content_block_start",
      Json{{"content_block", text_block("")}, {"index", index}, {"type", "content_block_start"}});
}

// Works on a copy whose input is an empty object, because the real arguments follow in
// input_json_delta_event.
std::string tool_use_block_start_event(std::size_t index, const ToolCall& call) {
  ToolCall opening = call;
  opening.arguments = Json::object();
  return sse_event("content_block_start", Json{{"content_block", tool_use_block(opening)},
                                               {"index", index},
                                               {"type", "content_block_start"}});
}

std::string text_delta_event(std::size_t index, std::string_view text) {
  return sse_event("content_block_delta",
                   Json{{"delta", Json{{"text", text}, {"type", "text_delta"}}},
                        {"index", index},
                        {"type", "content_block_delta"}});
}

// The arguments travel as a string holding JSON, not as nested JSON. The whole text goes out in a
// single delta.
std::string input_json_delta_event(std::size_t index, const Json& arguments) {
  return sse_event(
      "content_block_delta",
      Json{{"delta", Json{{"partial_json", compact(arguments)}, {"type", "input_json_delta"}}},
           {"index", index},
           {"type", "content_block_delta"}});
}

std::string content_block_stop_event(std::size_t index) {
  return sse_event("content_block_stop", Json{{"index", index}, {"type", "content_block_stop"}});
}

std::string message_delta_event(std::string_view stop, std::uint32_t output_tokens) {
  return sse_event("message_delta",
                   Json{{"delta", Json{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                        {"type", "message_delta"},
                        {"usage", Json{{"output_tokens", output_tokens}}}});
}

std::string message_stop_event() {
  return sse_event("message_stop", Json{{"type", "message_stop"}});
}

std::string error_event(const ApiError& error) {
  return sse_event(
      "error",
      Json{{"error", Json{{"message", error.message}, {"type", anthropic_error_type(error.kind)}}},
           {"type", "error"}});
}

// Index 0 is fixed because a plain stream has one text block, opened by messages_event_stream. The
// final step closes that block, then gives the stop reason and count, then ends the message. An
// error gives just the error event, and a step that is neither piece nor final gives an empty
// string.
std::string messages_stream_step(const Answer<v1::AskResponse>& item, std::uint32_t max_tokens) {
  if (!item) return error_event(item.error());
  if (const auto* piece = item->piece()) return text_delta_event(0, *piece);
  if (const auto* done = item->done()) {
    return content_block_stop_event(0) +
           message_delta_event(stop_reason(false, done->generated_tokens, max_tokens),
                               done->generated_tokens) +
           message_stop_event();
  }
  return {};
}

// ----- Answer paths -----

boost::asio::awaitable<Response> messages_answer(CountedAnswer answer, std::string id,
                                                 std::string model, std::uint32_t max_tokens) {
  std::string text;
  for (;;) {
    auto reading = answer.next();
    std::optional<Answer<v1::AskResponse>> item = co_await std::move(reading);
    if (!item) break;
    // Nothing has been sent yet, so a failure midway drops the gathered text and is answered with
    // its own status.
    if (!*item) co_return anthropic_error(item->error());
    if (const auto* piece = (*item)->piece()) text += *piece;
    if (const auto* done = (*item)->done()) {
      Json content = Json::array({text_block(text)});
      const Json message = message_object(id, model, std::move(content),
                                          stop_reason(false, done->generated_tokens, max_tokens),
                                          done->prompt_tokens, done->generated_tokens);
      co_return Response::text(200, "application/json", compact(message));
    }
  }
  // Reached when the answer ends without a final step; the token counts and stop reason come from
  // that step, so no message can be built.
  co_return anthropic_error(500, "api_error", kAnswerUnfinished);
}

Response messages_event_stream(CountedAnswer answer, std::string id, std::string model,
                               std::uint32_t max_tokens) {
  // Both callbacks hold the shared pointer, so the state lives as long as the response keeps
  // either of them.
  auto stream = std::make_shared<EventStream>();
  stream->answer.emplace(std::move(answer));
  stream->max_tokens = max_tokens;
  // The input count is sent as 0, because prompt_tokens arrives only with the final step.
  stream->opening = message_start_event(id, model, 0) + text_block_start_event(0);
  Response response = event_stream_response();
  response.opening = [stream] { return open_events(stream); };
  response.stream = [stream] { return next_events(stream); };
  return response;
}

std::string messages_tool_events(std::string_view id, std::string_view model,
                                 const ToolAnswer& answer, std::uint32_t max_tokens) {
  const ToolReply& reply = answer.reply;
  std::string events = message_start_event(id, model, answer.prompt_tokens);
  // Blocks are numbered without gaps. Text and two calls take 0, 1 and 2; two calls without text
  // take 0 and 1.
  std::size_t index = 0;
  if (reply.calls.empty() || !reply.content.empty()) {
    events += text_block_start_event(index);
    events += text_delta_event(index, reply.content);
    events += content_block_stop_event(index);
    ++index;
  }
  for (const auto& call : reply.calls) {
    events += tool_use_block_start_event(index, call);
    events += input_json_delta_event(index, call.arguments);
    events += content_block_stop_event(index);
    ++index;
  }
  events +=
      message_delta_event(stop_reason(!reply.calls.empty(), answer.generated_tokens, max_tokens),
                          answer.generated_tokens);
  events += message_stop_event();
  return events;
}

boost::asio::awaitable<Response> messages_tool_loop(AskPort& ask_port, MessagesToolRequest ask,
                                                    const Request& http_request) {
  Conversation conversation = std::move(ask.question.messages);
  v1::AskRequest settings = std::move(ask.question);
  // The messages travel separately as the conversation. A moved-from container has no promised
  // contents, so it is cleared before the settings are passed on.
  settings.messages.clear();
  std::string prefix = "toolu_";
  auto looping = answer_with_tools(ask_port, std::move(conversation), std::move(settings),
                                   std::move(ask.tools), ask.choice, ask.catalogue,
                                   std::move(prefix), http_request);
  Answer<ToolAnswer> answer = co_await std::move(looping);
  // The loop has finished before any head is sent, so even a streaming request gets its error as a
  // plain response with a status.
  if (!answer) co_return anthropic_error(answer.error());

  if (ask.stream) {
    Response response = event_stream_response();
    // The id, model and limit are read after the wait; they were not moved out of ask with the
    // question and the tools.
    response.body = messages_tool_events(ask.id, ask.model, *answer, ask.max_tokens);
    co_return response;
  }
  const ToolReply& reply = answer->reply;
  const Json message =
      message_object(ask.id, ask.model, tool_answer_content(reply),
                     stop_reason(!reply.calls.empty(), answer->generated_tokens, ask.max_tokens),
                     answer->prompt_tokens, answer->generated_tokens);
  co_return Response::text(200, "application/json", compact(message));
}

}  // namespace tavrin::api
