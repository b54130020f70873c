// The Ollama-style routes: reading chat, generate and embed bodies, choosing the model, and
// answering plainly (whole or streamed), by tool rounds or in JSON mode.
#include "tavrin/api/dialects/ollama.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "tavrin/api/dialects/json_mode.hpp"
#include "tavrin/api/dialects/tools.hpp"

namespace tavrin::api {
namespace {

constexpr std::size_t kOllamaMostEmbedTexts = 512;

using OllamaClock = std::chrono::steady_clock;  // the start of an answer

std::uint64_t ollama_ns_since(OllamaClock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(OllamaClock::now() - start).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Response ollama_json_reply(const Json& body) {
  return Response::text(200, "application/json", compact(body));
}

Response ollama_api_error(const ApiError& error) {
  return with_retry_hint(
      ollama_error(static_cast<unsigned>(http_status(error.kind)), error.message), error.kind);
}

// A whole answer, sent as JSON or, when the client asked for a stream, as one NDJSON line.
Response ollama_whole_answer(const Json& object, bool stream) {
  if (!stream) return ollama_json_reply(object);
  return Response::text(200, std::string(kOllamaStreamType), compact(object) + "\n");
}

// A read request: the question with the model chosen and its style applied.
struct OllamaAsked {
  v1::AskRequest question;
  std::string model;
  Json body;
};

// Steps 1 to 4 of a chat or generate request and the model and style; the refusal otherwise.
boost::asio::awaitable<std::variant<OllamaAsked, Response>> read_ollama_ask(const ApiState& state,
                                                                            const Request& request,
                                                                            OllamaForm form) {
  auto parsed = read_client_body(request.message.body());
  if (!parsed) co_return ollama_error(400, parsed.error());
  OllamaAsked asked;
  asked.body = std::move(*parsed);
  asked.question = read_ollama_options(asked.body);
  const auto refused = form == OllamaForm::chat ? read_ollama_chat(asked.body, asked.question)
                                                : read_ollama_generate(asked.body, asked.question);
  if (refused) co_return ollama_error(400, *refused);

  auto model_running = co_await running_model(state);
  if (!model_running) co_return ollama_error(404, kNoModelRuns);
  if (auto over = too_many_messages(asked.question.messages.size(), model_running->context))
    co_return ollama_error(400, *over);
  std::optional<std::string> running = std::move(model_running->name);
  const ModelNames names = co_await model_names_of(state);
  const Json* model = member(asked.body, "model");
  const std::string requested =
      model && model->is_string() ? model->get<std::string>() : std::string();
  if (auto check = check_model_name(requested, names, *running);
      check.outcome != ModelCheck::Outcome::serve)
    co_return ollama_api_error(model_check_error(check));
  asked.model = std::move(*running);

  const Style style = co_await model_style_of(state, asked.model);
  apply_model_style(style, asked.question, asks_own_temperature(asked.body));
  co_return std::move(asked);
}

// The plain way, streamed: the status and headers go at once, then one line per step.
boost::asio::awaitable<Response> ollama_stream_answer(AskPort& ask_port, OllamaAsked asked,
                                                      OllamaForm form, const Request& request) {
  struct OllamaStreaming {
    // Let go of as soon as the body ends, so the ask is over before the response is.
    std::optional<CountedAnswer> answer;
    OllamaStream lines;
    OllamaClock::time_point start;
    // The line of the first step, read by the opening.
    std::optional<std::string> first = {};
  };
  const OllamaClock::time_point start = OllamaClock::now();
  const std::uint32_t max_tokens = asked.question.max_tokens;
  auto asking = ask_counted(ask_port, std::move(asked.question), request);
  CountedAnswer answer = co_await std::move(asking);
  auto state = std::make_shared<OllamaStreaming>(OllamaStreaming{
      std::move(answer), OllamaStream{form, std::move(asked.model), max_tokens}, start});

  Response response;
  response.headers.emplace_back("content-type", std::string(kOllamaStreamType));
  // The first step is read before the head goes out: a question refused before it runs (a prompt
  // longer than the model's context, no room) gets its own status and {"error": text}.
  response.opening = [state]() -> boost::asio::awaitable<std::optional<Response>> {
    if (!state->answer) co_return std::nullopt;
    auto item = co_await state->answer->next();
    if (!item) {
      state->answer.reset();
      co_return std::nullopt;
    }
    if (!*item) {
      state->answer.reset();
      co_return ollama_api_error(item->error());
    }
    if ((*item)->done()) state->answer.reset();
    state->first =
        ollama_stream_line(state->lines, *item, answer_time_text(), ollama_ns_since(state->start));
    co_return std::nullopt;
  };
  response.stream = [state]() -> boost::asio::awaitable<std::optional<std::string>> {
    if (state->first) co_return std::exchange(state->first, std::nullopt);
    while (state->answer) {
      auto item = co_await state->answer->next();
      if (!item) break;
      // An error or the final step is the stream's last line: the answer goes at once.
      if (!*item || (*item)->done()) state->answer.reset();
      if (auto line = ollama_stream_line(state->lines, *item, answer_time_text(),
                                         ollama_ns_since(state->start)))
        co_return line;
    }
    state->answer.reset();
    co_return std::nullopt;
  };
  co_return response;
}

// The plain way, whole: the pieces joined, then one final object.
boost::asio::awaitable<Response> ollama_plain_answer(AskPort& ask_port, OllamaAsked asked,
                                                     OllamaForm form, const Request& request) {
  const OllamaClock::time_point start = OllamaClock::now();
  const std::uint32_t max_tokens = asked.question.max_tokens;
  auto collecting = collect_answer(ask_port, std::move(asked.question), request);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return ollama_api_error(collected.error());
  const v1::AskDone& done = collected->done;
  const OllamaFinal final{done.prompt_tokens, done.generated_tokens, done.tpot_ms, max_tokens,
                          ollama_ns_since(start)};
  co_return ollama_json_reply(
      ollama_answer_object(form, asked.model, collected->text, final, answer_time_text()));
}

boost::asio::awaitable<Response> ollama_tool_rounds(AskPort& ask_port, OllamaAsked asked,
                                                    std::vector<Tool> tools, bool stream,
                                                    const Request& request) {
  const OllamaClock::time_point start = OllamaClock::now();
  const std::uint32_t max_tokens = asked.question.max_tokens;
  Conversation conversation = std::move(asked.question.messages);
  asked.question.messages.clear();
  auto rounds = answer_with_tools(ask_port, std::move(conversation), std::move(asked.question),
                                  std::move(tools), ToolChoice{}, read_catalogue_switch(asked.body),
                                  "call_", request);
  auto answered = co_await std::move(rounds);
  if (!answered) co_return ollama_api_error(answered.error());
  const OllamaFinal final{answered->prompt_tokens, answered->generated_tokens,
                          answered->last.tpot_ms, max_tokens, ollama_ns_since(start)};
  co_return ollama_whole_answer(
      ollama_answer_object(OllamaForm::chat, asked.model, answered->reply.content, final,
                           answer_time_text(), answered->reply.calls),
      stream);
}

boost::asio::awaitable<Response> ollama_json_mode(AskPort& ask_port, OllamaAsked asked, JsonAsk ask,
                                                  bool stream, OllamaForm form,
                                                  const Request& request) {
  const OllamaClock::time_point start = OllamaClock::now();
  const std::uint32_t max_tokens = asked.question.max_tokens;
  Conversation conversation = std::move(asked.question.messages);
  asked.question.messages.clear();
  auto attempts = answer_with_json(ask_port, std::move(conversation), std::move(asked.question),
                                   std::move(ask), request);
  auto answered = co_await std::move(attempts);
  if (!answered) co_return ollama_api_error(answered.error());
  OllamaFinal final{answered->prompt_tokens, answered->generated_tokens, answered->last.tpot_ms,
                    max_tokens, ollama_ns_since(start)};
  final.no_eval_duration = true;
  co_return ollama_whole_answer(
      ollama_answer_object(form, asked.model, answered->text, final, answer_time_text()), stream);
}

// `ollama_chat` and `ollama_generate`.
boost::asio::awaitable<Response> ollama_ask(ApiState state, Request request, OllamaForm form) {
  auto reading = read_ollama_ask(state, request, form);
  auto read = co_await std::move(reading);
  if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
  OllamaAsked asked = std::move(std::get<OllamaAsked>(read));
  const Json* stream_member = member(asked.body, "stream");
  const bool stream =
      !(stream_member && stream_member->is_boolean() && !stream_member->get<bool>());

  if (form == OllamaForm::chat) {
    std::vector<Tool> tools;
    if (const Json* given = member(asked.body, "tools"); given && given->is_array()) {
      auto read_list = read_tools(asked.body);
      if (auto* error = std::get_if<std::string>(&read_list)) co_return ollama_error(400, *error);
      tools = std::move(std::get<std::vector<Tool>>(read_list));
    }
    if (!tools.empty()) {
      auto rounds =
          ollama_tool_rounds(*state.ask, std::move(asked), std::move(tools), stream, request);
      co_return co_await std::move(rounds);
    }
  }
  // JSON asked for: the answer is checked, and asked again once, whichever the route.
  JsonAsk ask = read_format(asked.body);
  if (ask.kind == JsonAsk::Kind::object || ask.kind == JsonAsk::Kind::schema) {
    if (asked.question.messages.empty() && !asked.question.prompt.empty()) {
      // A bare prompt becomes the question of a conversation, which the check's instruction and
      // its second asking join.
      asked.question.messages.push_back(chat_message("user", std::move(asked.question.prompt)));
      asked.question.prompt.clear();
    }
    auto attempts =
        ollama_json_mode(*state.ask, std::move(asked), std::move(ask), stream, form, request);
    co_return co_await std::move(attempts);
  }
  if (stream) {
    auto streaming = ollama_stream_answer(*state.ask, std::move(asked), form, request);
    co_return co_await std::move(streaming);
  }
  auto whole = ollama_plain_answer(*state.ask, std::move(asked), form, request);
  co_return co_await std::move(whole);
}

boost::asio::awaitable<Response> ollama_tags(ApiState state) {
  const ModelNames names = co_await model_names_of(state);
  auto running = co_await running_model_name(state);
  Json models = Json::array();
  if (running)
    for (const auto& name : names_for_model(*running, names))
      models.push_back(ollama_model_entry(name));
  co_return ollama_json_reply(Json{{"models", std::move(models)}});
}

boost::asio::awaitable<Response> ollama_embed(ApiState state, Request request) {
  const auto body = read_client_body(request.message.body());
  if (!body) co_return ollama_error(400, body.error());
  std::vector<std::string> texts;
  const Json* input = member(*body, "input");
  bool fits = false;
  if (input && input->is_string()) {
    texts.push_back(input->get<std::string>());
    fits = true;
  } else if (input && input->is_array()) {
    for (const auto& e : *input) {
      if (!e.is_string()) continue;
      if (texts.size() == kOllamaMostEmbedTexts) {
        texts.clear();  // one more than the most: refused below
        break;
      }
      texts.push_back(e.get<std::string>());
    }
    fits = !texts.empty();
  }
  if (!fits) co_return ollama_error(400, "input is a text or a list of 1 to 512 texts");
  const Json* model = member(*body, "model");
  auto embedding = state.ask->embeddings(
      model && model->is_string() ? model->get<std::string>() : std::string(), std::move(texts));
  auto embedded = co_await std::move(embedding);
  if (!embedded) co_return ollama_error(400, embedded.error().message);
  Json vectors = Json::array();
  for (const auto& vector : embedded->vectors) {
    Json components = Json::array();
    for (const float f : vector)
      components.push_back(std::isfinite(f) ? Json(double(f)) : Json(nullptr));
    vectors.push_back(std::move(components));
  }
  co_return ollama_json_reply(Json{{"embeddings", std::move(vectors)},
                                   {"model", embedded->model},
                                   {"prompt_eval_count", embedded->prompt_tokens}});
}

}  // namespace

v1::AskRequest read_ollama_options(const Json& body) {
  v1::AskRequest question;
  if (const Json* n = at_pointer(body, "/options/num_predict"); n && n->is_number_unsigned())
    question.max_tokens =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), UINT32_MAX));
  if (const Json* t = at_pointer(body, "/options/temperature"); t && t->is_number())
    // A number beyond a float's range would not convert: it stops at the largest float.
    question.temperature =
        static_cast<float>(std::clamp(t->get<double>(), double(-std::numeric_limits<float>::max()),
                                      double(std::numeric_limits<float>::max())));
  if (const Json* s = at_pointer(body, "/options/seed"); s && s->is_number_unsigned())
    question.seed = s->get<std::uint64_t>();
  // An empty stop text would end every answer before it began: it is skipped like other values.
  question.stop = read_stop_words(at_pointer(body, "/options/stop"));
  return question;
}

bool asks_own_temperature(const Json& body) {
  const Json* top = member(body, "temperature");
  return (top && !top->is_null()) || at_pointer(body, "/options/temperature") != nullptr;
}

std::optional<std::string> read_ollama_chat(const Json& body, v1::AskRequest& question) {
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array()) return "messages is required";
  if (messages->empty()) return "messages is empty";
  for (const auto& m : *messages) {
    const Json* role = member(m, "role");
    if (!role || !role->is_string()) return "a message has no role";
    if (const Json* images = member(m, "images"); images && images->is_array() && !images->empty())
      return "images are not supported; text only";
    auto text = message_content_text(member(m, "content"));
    if (!text) return std::string(kContentNotText);
    const std::string& r = role->get_ref<const std::string&>();
    if (r == "tool") {
      question.messages.push_back(chat_message("user", wrap_tool_response(*text)));
      continue;
    }
    if (const Json* calls = member(m, "tool_calls");
        r == "assistant" && calls && calls->is_array()) {
      std::vector<ToolCall> read;
      for (const auto& element : *calls)
        if (auto call = read_tool_call(element)) read.push_back(std::move(*call));
      std::string content = std::move(*text);
      const std::string calls_text = render_tool_calls(read);
      if (!content.empty() && !calls_text.empty()) content += '\n';
      content += calls_text;
      question.messages.push_back(chat_message(r, std::move(content)));
      continue;
    }
    question.messages.push_back(chat_message(r, std::move(*text)));
  }
  return std::nullopt;
}

std::optional<std::string> read_ollama_generate(const Json& body, v1::AskRequest& question) {
  const Json* prompt = member(body, "prompt");
  if (!prompt || !prompt->is_string()) return "prompt is required";
  const Json* system = member(body, "system");
  if (system && system->is_string() && !system->get_ref<const std::string&>().empty()) {
    question.messages.push_back(chat_message("system", system->get<std::string>()));
    question.messages.push_back(chat_message("user", prompt->get<std::string>()));
  } else {
    question.prompt = prompt->get<std::string>();
  }
  return std::nullopt;
}

Router ollama_router(ApiState state) {
  Router router;
  router.route(http::verb::get, "/api/version", [](Request) -> boost::asio::awaitable<Response> {
    co_return ollama_json_reply(Json{{"version", "0.1.0"}});
  });
  router.route(http::verb::get, "/api/tags", [state](Request) { return ollama_tags(state); });
  router.route(http::verb::post, "/api/chat", [state](Request request) {
    return ollama_ask(state, std::move(request), OllamaForm::chat);
  });
  router.route(http::verb::post, "/api/generate", [state](Request request) {
    return ollama_ask(state, std::move(request), OllamaForm::generate);
  });
  router.route(http::verb::post, "/api/embed",
               [state](Request request) { return ollama_embed(state, std::move(request)); });
  router.refusal_form(
      [](unsigned status, std::string_view message) { return ollama_error(status, message); });
  return router;
}

}  // namespace tavrin::api
