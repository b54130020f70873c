// The OpenAI-style routes and what their answers share: JSON and error answers, ids, the usage
// object, the event line of streams and the model list.
#include "tavrin/api/dialects/openai.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace tavrin::api {
namespace openai {
namespace {

// Every answer id of the process takes the next value; only its low 16 bits are shown.
std::atomic<std::uint64_t> answer_counter{0};

}  // namespace

Response json_reply(unsigned status, const Json& body) {
  return Response::text(status, "application/json", compact(body));
}

Response openai_error(unsigned status, std::string_view type, std::string_view message) {
  Json error{{"code", nullptr}, {"message", message}, {"param", nullptr}, {"type", type}};
  return json_reply(status, Json{{"error", std::move(error)}});
}

Response api_error_answer(const ApiError& error) {
  Json body{{"code", error.code.empty() ? Json(nullptr) : Json(error.code)},
            {"message", error.message},
            {"param", nullptr},
            {"type", openai_error_type(error.kind)}};
  return with_retry_hint(
      json_reply(static_cast<unsigned>(http_status(error.kind)), Json{{"error", std::move(body)}}),
      error.kind);
}

Response model_check_answer(const ModelCheck& check) {
  const ApiError error = model_check_error(check);
  if (check.outcome != ModelCheck::Outcome::no_such_model) return api_error_answer(error);
  Json body{{"code", "model_not_found"},
            {"message", error.message},
            {"param", "model"},
            {"type", "invalid_request_error"}};
  return json_reply(404, Json{{"error", std::move(body)}});
}

Json usage_object(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  return Json{{"completion_tokens", completion_tokens},
              {"prompt_tokens", prompt_tokens},
              {"total_tokens", add_tokens(prompt_tokens, completion_tokens)}};
}

std::string sse_data_line(const Json& chunk) { return "data: " + compact(chunk) + "\n\n"; }

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string answer_id_text(std::string_view prefix, std::uint64_t seconds, std::uint64_t counter) {
  return fmt::format("{}-{:x}{:04x}", prefix, seconds, counter & 0xffffu);
}

std::string answer_id(std::string_view prefix) {
  const std::uint64_t seconds = unix_seconds();
  return answer_id_text(prefix, seconds, answer_counter.fetch_add(1, std::memory_order_relaxed));
}

AnswerContext new_answer_context(bool text_completion, std::string model) {
  AnswerContext context;
  context.id = answer_id(text_completion ? "cmpl" : "chatcmpl");
  context.model = std::move(model);
  context.created = unix_seconds();
  return context;
}

boost::asio::awaitable<Response> list_openai_models(ApiState state) {
  const ModelNames names = co_await model_names_of(state);
  const std::optional<std::string> running = co_await running_model_name(state);
  Json data = Json::array();
  if (running)
    for (const auto& name : names_for_model(*running, names))
      data.push_back(openai_model_entry(name));
  co_return json_reply(200, Json{{"data", std::move(data)}, {"object", "list"}});
}

}  // namespace openai

Router openai_router(ApiState state) {
  Router router;
  router.route(http::verb::get, "/v1/models", [state](Request) -> boost::asio::awaitable<Response> {
    return openai::list_openai_models(state);
  });
  router.route(http::verb::post, "/v1/chat/completions", [state](Request request) {
    return openai::chat_completions(state, std::move(request), false);
  });
  router.route(http::verb::post, "/v1/completions", [state](Request request) {
    return openai::chat_completions(state, std::move(request), true);
  });
  router.route(http::verb::post, "/v1/embeddings", [state](Request request) {
    return openai::create_embeddings(state, std::move(request));
  });
  router.refusal_form([](unsigned status, std::string_view message) {
    return openai::openai_error(status, "invalid_request_error", message);
  });
  return router;
}

}  // namespace tavrin::api
