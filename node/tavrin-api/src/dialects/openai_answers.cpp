// The OpenAI-style answer objects, and answers whole or as server-sent events: the plain ask, a
// finished JSON text, and the final answer of tools by prompt.
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "tavrin/api/dialects/openai.hpp"

namespace tavrin::api::openai {
namespace {

Response event_stream_head() {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  return r;
}

Json reason_value(std::optional<std::string_view> reason) {
  return reason ? Json(*reason) : Json(nullptr);
}

std::string_view object_name(bool text_completion, bool chunk) {
  if (text_completion) return "text_completion";
  return chunk ? "chat.completion.chunk" : "chat.completion";
}

// {"choices":[],...,"usage":{...}}
std::string usage_event(const AnswerContext& context, bool text_completion, std::uint32_t prompt,
                        std::uint32_t generated) {
  return sse_data_line(
      chunk_object(context, text_completion, Json::array(), usage_object(prompt, generated)));
}

std::string delta_event(const AnswerContext& context, Json delta,
                        std::optional<std::string_view> reason) {
  Json choice{{"delta", std::move(delta)}, {"finish_reason", reason_value(reason)}, {"index", 0}};
  return sse_data_line(chunk_object(context, false, Json::array({std::move(choice)})));
}

// A whole answer: its one choice, the context, the sources when there are any, and the usage.
Json completion_object(const AnswerContext& context, bool text_completion, Json choice, Json usage,
                       const Json& sources) {
  Json object{{"choices", Json::array({std::move(choice)})},
              {"created", context.created},
              {"id", context.id},
              {"model", context.model},
              {"object", object_name(text_completion, false)},
              {"usage", std::move(usage)}};
  if (sources.is_array() && !sources.empty()) object["tavrin_sources"] = sources;
  return object;
}

// What a streamed plain answer holds between the server's asks for the next chunk.
struct PlainStream {
  PlainStream(CountedAnswer a, StreamSettings s) : answer(std::move(a)), settings(std::move(s)) {}
  // Let go as soon as the answer ends, so that the ask's resources do not wait for the body.
  std::optional<CountedAnswer> answer;
  StreamSettings settings;
  std::deque<std::string> pending;
};

// After the final step or an error nothing more is read: the answer is let go at once, which ends
// the ask behind it, and the events already made end the body.
boost::asio::awaitable<std::optional<std::string>> next_plain_event(
    std::shared_ptr<PlainStream> state) {
  while (state->pending.empty()) {
    if (!state->answer) co_return std::nullopt;
    auto item = co_await state->answer->next();
    if (!item) {
      state->answer.reset();
      co_return std::nullopt;
    }
    for (auto& event : step_events(*item, state->settings))
      state->pending.push_back(std::move(event));
    if (!*item || (*item)->done()) state->answer.reset();
  }
  std::string event = std::move(state->pending.front());
  state->pending.pop_front();
  co_return event;
}

// The first step of the answer, read before the stream's head goes out: a question the head
// refuses before it runs (a prompt longer than the model's context, no room, no head) is answered
// with the refusal's own status, which clients read and retry by. Any step says the question
// was taken; it waits behind the role event.
boost::asio::awaitable<std::optional<Response>> open_plain_stream(
    std::shared_ptr<PlainStream> state) {
  if (!state->answer) co_return std::nullopt;
  auto item = co_await state->answer->next();
  if (!item) {
    state->answer.reset();
    co_return std::nullopt;
  }
  if (!*item) {
    state->answer.reset();
    co_return api_error_answer(item->error());
  }
  for (auto& event : step_events(*item, state->settings))
    state->pending.push_back(std::move(event));
  if ((*item)->done()) state->answer.reset();
  co_return std::nullopt;
}

struct MadeStream {
  std::deque<std::string> events;
};

boost::asio::awaitable<std::optional<std::string>> next_made_event(
    std::shared_ptr<MadeStream> state) {
  if (state->events.empty()) co_return std::nullopt;
  std::string event = std::move(state->events.front());
  state->events.pop_front();
  co_return event;
}

}  // namespace

Json choice_object(bool text_completion, std::string_view text, bool delta,
                   std::optional<std::string_view> finish_reason) {
  if (text_completion)
    return Json{{"finish_reason", reason_value(finish_reason)},
                {"index", 0},
                {"logprobs", nullptr},
                {"text", text}};
  if (delta)
    return Json{{"delta", text.empty() ? Json::object() : Json{{"content", text}}},
                {"finish_reason", reason_value(finish_reason)},
                {"index", 0}};
  return Json{{"finish_reason", reason_value(finish_reason)},
              {"index", 0},
              {"message", Json{{"content", text}, {"role", "assistant"}}}};
}

Json chunk_object(const AnswerContext& context, bool text_completion, Json choices,
                  std::optional<Json> usage) {
  Json chunk{{"choices", std::move(choices)},
             {"created", context.created},
             {"id", context.id},
             {"model", context.model},
             {"object", object_name(text_completion, true)}};
  if (usage) chunk["usage"] = std::move(*usage);
  return chunk;
}

std::string_view finish_reason(std::uint32_t generated_tokens, std::uint32_t max_tokens) {
  const std::uint32_t limit = max_tokens == 0 ? 256 : max_tokens;
  return generated_tokens < limit ? "stop" : "length";
}

std::string role_event(const AnswerContext& context, const Json& sources) {
  Json choice{{"delta", Json{{"content", ""}, {"role", "assistant"}}},
              {"finish_reason", nullptr},
              {"index", 0}};
  Json chunk = chunk_object(context, false, Json::array({std::move(choice)}));
  if (sources.is_array() && !sources.empty()) chunk["tavrin_sources"] = sources;
  return sse_data_line(chunk);
}

std::vector<std::string> step_events(const Answer<v1::AskResponse>& item,
                                     const StreamSettings& settings) {
  std::vector<std::string> events;
  if (!item) {
    // An answer that cannot go on still ends as a stream ends, so that a client waiting for the
    // end line does not wait for the connection to close.
    Json error{{"error", Json{{"message", item.error().message}, {"type", "server_error"}}}};
    events.push_back(sse_data_line(error));
    events.emplace_back(kDoneLine);
    return events;
  }
  const bool text = settings.text_completion;
  if (const auto* piece = item->piece()) {
    events.push_back(sse_data_line(chunk_object(
        settings.context, text, Json::array({choice_object(text, *piece, true, std::nullopt)}))));
  } else if (const auto* queued = item->queued()) {
    events.push_back(fmt::format(": queued, {} ahead\n\n", queued->ahead));
  } else if (const auto* done = item->done()) {
    const std::string_view reason = finish_reason(done->generated_tokens, settings.max_tokens);
    events.push_back(sse_data_line(chunk_object(
        settings.context, text, Json::array({choice_object(text, "", true, reason)}))));
    if (settings.include_usage)
      events.push_back(
          usage_event(settings.context, text, done->prompt_tokens, done->generated_tokens));
    events.emplace_back(kDoneLine);
  }
  return events;
}

Json whole_answer_object(const AnswerContext& context, bool text_completion, std::string_view text,
                         const v1::AskDone& done, std::uint32_t max_tokens, const Json& sources) {
  return completion_object(
      context, text_completion,
      choice_object(text_completion, text, false, finish_reason(done.generated_tokens, max_tokens)),
      usage_object(done.prompt_tokens, done.generated_tokens), sources);
}

Response stream_answer(CountedAnswer answer, StreamSettings settings, Json sources) {
  auto state = std::make_shared<PlainStream>(std::move(answer), std::move(settings));
  // The role event goes out before the first item is read, so the client sees the answer begin.
  if (!state->settings.text_completion)
    state->pending.push_back(role_event(state->settings.context, sources));
  Response r = event_stream_head();
  r.opening = [state] { return open_plain_stream(state); };
  r.stream = [state] { return next_plain_event(state); };
  return r;
}

Response made_stream(std::vector<std::string> events) {
  auto state = std::make_shared<MadeStream>();
  for (auto& e : events) state->events.push_back(std::move(e));
  Response r = event_stream_head();
  r.stream = [state] { return next_made_event(state); };
  return r;
}

Response json_answer(const AnswerContext& context, std::string_view text,
                     std::uint32_t prompt_tokens, std::uint32_t generated_tokens, bool stream,
                     bool include_usage, const Json& sources) {
  if (!stream) {
    return json_reply(200,
                      completion_object(context, false, choice_object(false, text, false, "stop"),
                                        usage_object(prompt_tokens, generated_tokens), sources));
  }
  std::vector<std::string> events;
  events.push_back(role_event(context, sources));
  events.push_back(delta_event(context, Json{{"content", text}}, std::nullopt));
  events.push_back(delta_event(context, Json::object(), "stop"));
  if (include_usage) events.push_back(usage_event(context, false, prompt_tokens, generated_tokens));
  events.emplace_back(kDoneLine);
  return made_stream(std::move(events));
}

Json tool_calls_json(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out.push_back(Json{
        {"function", Json{{"arguments", compact(calls[i].arguments)}, {"name", calls[i].name}}},
        {"id", calls[i].id},
        {"index", i},
        {"type", "function"}});
  }
  return out;
}

Response tool_answer(const AnswerContext& context, const ToolAnswer& answer,
                     std::uint32_t max_tokens, bool stream, bool include_usage) {
  const std::string& text = answer.reply.content;
  const auto& calls = answer.reply.calls;
  const std::string_view reason = calls.empty() ? finish_reason(answer.generated_tokens, max_tokens)
                                                : std::string_view("tool_calls");
  if (!stream) {
    Json message{{"content", text.empty() && !calls.empty() ? Json(nullptr) : Json(text)},
                 {"role", "assistant"}};
    if (!calls.empty()) message["tool_calls"] = tool_calls_json(calls);
    Json choice{{"finish_reason", reason}, {"index", 0}, {"message", std::move(message)}};
    // Tools by prompt answers no sources: the knowledge text stays in the conversation only.
    return json_reply(200,
                      completion_object(context, false, std::move(choice),
                                        usage_object(answer.prompt_tokens, answer.generated_tokens),
                                        Json::array()));
  }
  std::vector<std::string> events;
  events.push_back(role_event(context, Json::array()));
  if (!text.empty()) events.push_back(delta_event(context, Json{{"content", text}}, std::nullopt));
  if (!calls.empty())
    events.push_back(
        delta_event(context, Json{{"tool_calls", tool_calls_json(calls)}}, std::nullopt));
  events.push_back(delta_event(context, Json::object(), reason));
  if (include_usage)
    events.push_back(usage_event(context, false, answer.prompt_tokens, answer.generated_tokens));
  events.emplace_back(kDoneLine);
  return made_stream(std::move(events));
}

}  // namespace tavrin::api::openai
