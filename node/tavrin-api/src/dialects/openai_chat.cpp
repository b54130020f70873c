// The chat and text completion handler: reads and checks the request, puts the knowledge sources
// in front of the conversation, checks the model name, applies the running model's style and
// answers by one of three paths (tools by prompt, JSON mode, or the plain ask).
#include <utility>

#include <fmt/format.h>

#include "tavrin/api/dialects/json_mode.hpp"
#include "tavrin/api/dialects/openai.hpp"
#include "tavrin/api/dialects/tools.hpp"
#include "tavrin/common/trim.hpp"

namespace tavrin::api::openai {
namespace {

// Takes a request body through to a response. The body is parsed once and then edited in place: a
// knowledge search adds its system message before the messages are read into a question. The
// running model then supplies the name check, the message limit and the style, which must all be
// settled before anything is asked. The question goes to the first path that fits, tools before
// JSON before the plain ask, and the paths share one answer context, token limit and usage flag.
constexpr std::string_view kInvalid = "invalid_request_error";

Response bad_request(std::string_view message) { return openai_error(400, kInvalid, message); }

// Only a JSON true counts; an absent member, null, 1 or "true" reads as false and is not refused.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The sources of a knowledge search, put as a system message at the start of the body's messages.
struct Knowledge {
  // Stays an empty array when nothing was found, and the answer objects then leave out
  // "tavrin_sources".
  Json sources = Json::array();
  std::optional<Response> refusal;
};

// Changes the caller's body when there are hits, so it has to finish before read_messages runs.
// With no set named, no user text to search by or no usable hit, the body stays as it was and the
// result is empty.
boost::asio::awaitable<Knowledge> look_up_knowledge(AskPort& ask_port, Json& body) {
  Knowledge out;
  const Json* set = member(body, "tavrin_knowledge");
  if (!set || !set->is_string()) co_return out;
  std::string query = knowledge_query(body);
  if (trim_unicode(query).empty()) co_return out;
  std::string name = set->get<std::string>();
  auto found = co_await ask_port.search_knowledge(name, std::move(query));
  if (!found) {
    out.refusal = bad_request(fmt::format("no knowledge set {} on this device", name));
    co_return out;
  }
  std::vector<Json> hits;
  // Hits that are not JSON objects are dropped before numbering: if the second of three is
  // unreadable, the third becomes [2] in the text. The same list goes to sources_json.
  for (const auto& text : *found)
    if (auto hit = parse_client_json(text); hit && hit->is_object())
      hits.push_back(std::move(*hit));
  if (hits.empty()) co_return out;
  // A query that is not blank can only come from a "messages" array, so the insert below works on
  // an array.
  Json& messages = body["messages"];
  messages.insert(messages.begin(), Json{{"content", knowledge_text(hits)}, {"role", "system"}});
  out.sources = sources_json(hits);
  co_return out;
}

// The question without its conversation: what the tool turns and JSON attempts ask with.
v1::AskRequest settings_of(const v1::AskRequest& request) {
  v1::AskRequest settings = request;
  settings.messages.clear();
  return settings;
}

}  // namespace

boost::asio::awaitable<Response> chat_completions(ApiState state, Request request,
                                                  bool text_completion) {
  AskPort& ask_port = *state.ask;
  auto parsed = read_client_body(request.message.body());
  if (!parsed) co_return bad_request(parsed.error());
  Json body = std::move(*parsed);

  // Pointers taken from the body further down (model, temperature) point into it, so edits to it
  // belong up here.
  Json sources = Json::array();
  if (!text_completion && body.is_object()) {
    Knowledge knowledge = co_await look_up_knowledge(ask_port, body);
    if (knowledge.refusal) co_return std::move(*knowledge.refusal);
    sources = std::move(knowledge.sources);
  }

  auto read = text_completion ? read_prompt(body) : read_messages(body);
  if (auto* refusal = std::get_if<std::string>(&read)) co_return bad_request(*refusal);
  v1::AskRequest question = std::get<v1::AskRequest>(std::move(read));

  const std::optional<RunningModel> model_running = co_await running_model(state);
  if (!model_running) co_return openai_error(503, "service_unavailable", kNoModelRuns);
  // Counts the messages as read: the knowledge message adds one, and tool results joined into one
  // user message count once.
  if (auto over = too_many_messages(question.messages.size(), model_running->context))
    co_return bad_request(*over);
  const std::optional<std::string> running = model_running->name;
  const Json* model = member(body, "model");
  const ModelNames names = co_await model_names_of(state);
  const ModelCheck check = check_model_name(
      model && model->is_string() ? model->get_ref<const std::string&>() : std::string_view(),
      names, *running);
  if (check.outcome != ModelCheck::Outcome::serve) co_return model_check_answer(check);

  // A null temperature counts as not given.
  const Json* temperature = member(body, "temperature");
  const bool temperature_given =
      (temperature && !temperature->is_null()) || at_pointer(body, "/options/temperature");
  Style style = co_await model_style_of(state, *running);
  // A text completion has no conversation to carry the style's instruction.
  if (text_completion) style.instruction.clear();
  apply_model_style(style, question, temperature_given);
  // Read after the style has been applied to the question and before the question is moved away;
  // finish_reason later compares the generated tokens with it.
  const std::uint32_t max_tokens = question.max_tokens;

  const AnswerContext context = new_answer_context(text_completion, *running);
  const bool stream = is_true(member(body, "stream"));
  const bool include_usage = is_true(at_pointer(body, "/stream_options/include_usage"));

  if (!text_completion) {
    auto tools = read_tools(body);
    if (auto* refusal = std::get_if<std::string>(&tools)) co_return bad_request(*refusal);
    const ToolChoice choice = read_tool_choice(body);
    auto& offered = std::get<std::vector<Tool>>(tools);
    // A choice of none, or an empty tool list, falls through to the paths below. The list has been
    // read by then, so a bad one is refused even with the choice none.
    if (choice.kind != ToolChoice::Kind::none && !offered.empty()) {
      Conversation conversation = question.messages;
      v1::AskRequest settings = settings_of(question);
      std::optional<bool> catalogue = read_catalogue_switch(body);
      std::string prefix = "call_";
      auto answer = co_await answer_with_tools(ask_port, std::move(conversation),
                                               std::move(settings), std::move(offered), choice,
                                               catalogue, std::move(prefix), request);
      if (!answer) co_return api_error_answer(answer.error());
      co_return tool_answer(context, *answer, max_tokens, stream, include_usage);
    }
  }

  // Reached only when the tools path was not taken, so a response format beside offered tools is
  // not looked at. A text completion is refused for an invalid format but otherwise goes on to the
  // plain ask.
  JsonAsk format = read_response_format(body);
  if (format.kind == JsonAsk::Kind::invalid) co_return bad_request(format.error);
  if (!text_completion && format.kind != JsonAsk::Kind::text) {
    Conversation conversation = question.messages;
    v1::AskRequest settings = settings_of(question);
    auto answer = co_await answer_with_json(ask_port, std::move(conversation), std::move(settings),
                                            std::move(format), request);
    if (!answer) co_return api_error_answer(answer.error());
    co_return json_answer(context, answer->text, answer->prompt_tokens, answer->generated_tokens,
                          stream, include_usage, sources);
  }

  if (stream) {
    // No error is handled here: stream_answer reads the first item before the head goes out and
    // turns an early error into an ordinary error response, while a later one becomes an event in
    // the stream.
    CountedAnswer answer = co_await ask_counted(ask_port, std::move(question), request);
    StreamSettings settings{context, text_completion, max_tokens, include_usage};
    co_return stream_answer(std::move(answer), std::move(settings), std::move(sources));
  }
  auto whole = co_await collect_answer(ask_port, std::move(question), request);
  if (!whole) co_return api_error_answer(whole.error());
  co_return json_reply(200, whole_answer_object(context, text_completion, whole->text, whole->done,
                                                max_tokens, sources));
}

}  // namespace tavrin::api::openai
