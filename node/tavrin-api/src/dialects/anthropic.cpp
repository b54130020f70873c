// The Anthropic-style route: reading a Messages body into a question, checking the model, and
// choosing the answer path.
#include "tavrin/api/dialects/anthropic.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tavrin::api {
namespace {

// A tool result's content may hold blocks of its own; client JSON is at most kClientJsonDepth deep,
// so flattening never goes further than this.
constexpr int kContentDepth = kClientJsonDepth;

// Blocks are joined in order. Text blocks run on without a separator, while a tool call or tool
// result starts on a new line once there is text before it: "Hi" followed by a tool_use gives
// "Hi", a line break, then the rendered call. A block with no type, or of a kind not handled here,
// fails the whole content. An empty array gives an empty string.
std::expected<std::string, std::string> flatten_content(const Json& content, int depth) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::unexpected(std::string("content is not text"));
  if (depth > kContentDepth) return std::unexpected(std::string("content is nested too deeply"));
  std::string text;
  for (const Json& block : content) {
    const Json* type = member(block, "type");
    if (!type || !type->is_string())
      return std::unexpected(std::string("a content block has no type"));
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
      if (const Json* t = member(block, "text"); t && t->is_string())
        text += t->get_ref<const std::string&>();
    } else if (kind == "tool_use") {
      ToolCall call;
      if (const Json* name = member(block, "name"); name && name->is_string())
        call.name = name->get<std::string>();
      const Json* input = member(block, "input");
      // A call without input is rendered with an empty object, not with null.
      call.arguments = input ? *input : Json::object();
      if (!text.empty()) text += '\n';
      text += render_tool_call(call);
    } else if (kind == "tool_result") {
      std::string inner;
      // A result whose content is missing or null is kept as an empty one; passing null down would
      // refuse the whole message as not text.
      if (const Json* c = member(block, "content"); c && !c->is_null()) {
        // The depth grows by one here, which is what lets the check at the top bound the
        // recursion. An error from inside becomes the error of the whole content.
        auto flat = flatten_content(*c, depth + 1);
        if (!flat) return flat;
        inner = std::move(*flat);
      }
      // Flattened text has no place for the flag, so it is carried as a prefix, added before the
      // wrapping: "no such file" becomes "error: no such file".
      if (const Json* e = member(block, "is_error"); e && e->is_boolean() && e->get<bool>())
        inner = "error: " + inner;
      if (!text.empty()) text += '\n';
      text += wrap_tool_response(inner);
    } else {
      return std::unexpected(fmt::format("{} content is not supported; text only", kind));
    }
  }
  return text;
}

// A number of any form narrowed to a 32-bit float; one beyond the float range becomes infinite.
float narrow_temperature(double value) {
  // Both bounds are tested before the cast because converting a double outside the float range is
  // undefined behaviour. 1e39 is above the largest float, about 3.4e38, and gives infinity; NaN
  // fails both comparisons and stays NaN.
  constexpr double largest = std::numeric_limits<float>::max();
  if (value > largest) return std::numeric_limits<float>::infinity();
  if (value < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// The body names its own temperature, so that the model's style does not replace it.
bool asks_own_temperature(const Json& body) {
  // A null at the top level counts as not given, so the style may still apply.
  const Json* t = member(body, "temperature");
  return (t && !t->is_null()) || at_pointer(body, "/options/temperature") != nullptr;
}

// Shared by all requests of the process. The relaxed increment in message_id is enough, because
// the count guards no other data.
std::atomic<std::uint64_t> message_counter{0};

}  // namespace

// ----- Errors -----

std::string_view anthropic_error_type(ApiErrorKind kind) { return anthropic_error_kind_type(kind); }

Response anthropic_error(unsigned status, std::string_view type, std::string_view message) {
  const Json body{{"error", Json{{"message", message}, {"type", type}}}, {"type", "error"}};
  return Response::text(status, "application/json", compact(body));
}

// Status, type and retry hint are derived from the one kind, so they stay in step.
Response anthropic_error(const ApiError& error) {
  return with_retry_hint(anthropic_error(static_cast<unsigned>(http_status(error.kind)),
                                         anthropic_error_type(error.kind), error.message),
                         error.kind);
}

// ----- Requests -----

std::expected<std::string, std::string> content_to_text(const Json& content) {
  return flatten_content(content, 0);
}

// Returns the first problem found as the text for a 400. The body is left unchanged, because
// handle_messages still reads the model, the tools and the stream flag from it.
std::expected<v1::AskRequest, std::string> parse_messages_request(const Json& body) {
  const Json* max_tokens = member(body, "max_tokens");
  // The sign is tested only on the signed form: a very large unsigned value read as int64 could
  // look negative. -1, "100" and 12.5 are refused here, while 0 passes.
  if (!max_tokens || !max_tokens->is_number_integer() ||
      (!max_tokens->is_number_unsigned() && max_tokens->get<std::int64_t>() < 0))
    return std::unexpected(std::string("max_tokens is required"));
  const Json* messages = member(body, "messages");
  if (!messages || !messages->is_array())
    return std::unexpected(std::string("messages is required"));
  if (messages->empty()) return std::unexpected(std::string("messages is empty"));
  const std::uint64_t limit = max_tokens->get<std::uint64_t>();
  // Compared in 64 bits before the narrowing cast, which would otherwise wrap: 4294967296 would
  // become 0.
  if (limit > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("max_tokens is out of range"));

  v1::AskRequest question;
  question.max_tokens = static_cast<std::uint32_t>(limit);
  if (const Json* t = member(body, "temperature"); t && t->is_number())
    question.temperature = narrow_temperature(t->get<double>());
  question.stop = read_stop_words(member(body, "stop_sequences"));

  // The system text has its own field in this dialect and must become the first message, so it is
  // added before the loop. An empty text adds no message.
  if (const Json* system = member(body, "system")) {
    auto text = content_to_text(*system);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->empty()) question.messages.push_back(chat_message("system", std::move(*text)));
  }
  for (const Json& message : *messages) {
    const Json* role = member(message, "role");
    if (!role || !role->is_string()) return std::unexpected(std::string("a message has no role"));
    const std::string& name = role->get_ref<const std::string&>();
    // A system role inside the list is refused too, since that text is read from the field above.
    if (name != "user" && name != "assistant")
      return std::unexpected(fmt::format("a message's role is user or assistant, not {}", name));
    const Json* content = member(message, "content");
    // Missing content is turned into null, so it gets the same refusal as content that is neither
    // a string nor an array.
    auto text = content_to_text(content ? *content : Json(nullptr));
    if (!text) return std::unexpected(std::move(text.error()));
    question.messages.push_back(chat_message(name, std::move(*text)));
  }
  return question;
}

// The count is cut to its low 16 bits and padded to four hex digits. Second 1700000000 with count
// 65537 gives "msg_6553f1000001", so within one process an id can repeat within a second only
// after 65536 messages.
std::string format_message_id(std::uint64_t unix_seconds, std::uint64_t count) {
  return fmt::format("msg_{:x}{:04x}", unix_seconds, count & 0xffffu);
}

std::string message_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::uint64_t count = message_counter.fetch_add(1, std::memory_order_relaxed);
  // A clock set before 1970 gives negative seconds, which the unsigned cast would turn into a huge
  // number; 0 is used instead.
  return format_message_id(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds), count);
}

// State and request are taken by value so that they live in the coroutine's frame across its
// suspensions. Refusals come in order: body, running model, message count, model name, tools. The
// question is put to the port only after these have passed.
boost::asio::awaitable<Response> handle_messages(ApiState state, Request request) {
  AskPort& ask_port = *state.ask;
  const auto body = read_client_body(request.message.body());
  if (!body) co_return anthropic_error(400, "invalid_request_error", body.error());
  auto parsed = parse_messages_request(*body);
  if (!parsed) co_return anthropic_error(400, "invalid_request_error", parsed.error());
  v1::AskRequest question = std::move(*parsed);

  auto finding = running_model(state);
  const std::optional<RunningModel> model_running = co_await std::move(finding);
  if (!model_running) co_return anthropic_error(503, "overloaded_error", kNoModelRuns);
  if (auto over = too_many_messages(question.messages.size(), model_running->context))
    co_return anthropic_error(400, "invalid_request_error", *over);
  const std::optional<std::string> running = model_running->name;

  const ModelNames names = co_await model_names_of(state);
  const Json* asked = member(*body, "model");
  // The view points into the parsed body, which outlives the check. A model that is missing or not
  // a string is checked as an empty name.
  const ModelCheck check = check_model_name(
      asked && asked->is_string() ? asked->get_ref<const std::string&>() : std::string_view{},
      names, *running);
  if (check.outcome != ModelCheck::Outcome::serve)
    co_return anthropic_error(model_check_error(check));

  const Style style = co_await model_style_of(state, *running);
  apply_model_style(style, question, asks_own_temperature(*body));
  // Copied after the style is applied and before the question is moved away; both answer paths
  // need it later to work out the stop reason.
  const std::uint32_t max_tokens = question.max_tokens;
  std::string id = message_id();

  auto tools = read_anthropic_tools(*body);
  if (const auto* refusal = std::get_if<std::string>(&tools))
    co_return anthropic_error(400, "invalid_request_error", *refusal);
  const ToolChoice choice = read_anthropic_tool_choice(*body);
  const Json* stream_flag = member(*body, "stream");
  const bool stream = stream_flag && stream_flag->is_boolean() && stream_flag->get<bool>();

  auto& offered = std::get<std::vector<Tool>>(tools);
  // With no tools, or with a choice of none, the request takes the plain path below, as if no
  // tools had been sent.
  if (!offered.empty() && choice.kind != ToolChoice::Kind::none) {
    MessagesToolRequest ask{
        std::move(question), std::move(id), *running, max_tokens,
        std::move(offered),  choice,        stream,   read_catalogue_switch(*body)};
    auto looping = messages_tool_loop(ask_port, std::move(ask), request);
    co_return co_await std::move(looping);
  }

  auto asking = ask_counted(ask_port, std::move(question), request);
  CountedAnswer answer = co_await std::move(asking);
  // The streaming response is returned before the answer has been read; the other path waits for
  // the whole answer.
  if (stream)
    co_return messages_event_stream(std::move(answer), std::move(id), *running, max_tokens);
  auto answering = messages_answer(std::move(answer), std::move(id), *running, max_tokens);
  co_return co_await std::move(answering);
}

Router anthropic_router(ApiState state) {
  Router router;
  // The handler keeps its own state and copies it into each call, so one request cannot use up
  // what the next one needs.
  router.route(http::verb::post, "/v1/messages", [state = std::move(state)](Request request) {
    return handle_messages(state, std::move(request));
  });
  router.refusal_form([](unsigned status, std::string_view message) {
    return anthropic_error(status, status == 413 ? "request_too_large" : "invalid_request_error",
                           message);
  });
  return router;
}

}  // namespace tavrin::api
