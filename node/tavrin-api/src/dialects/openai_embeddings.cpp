// POST "/v1/embeddings": one text or up to 512 texts into vectors by an embedding model of this
// device.
#include <cmath>
#include <utility>

#include "tavrin/api/dialects/openai.hpp"

namespace tavrin::api::openai {
namespace {

constexpr std::size_t kMostTexts = 512;
constexpr std::string_view kInputRefusal = "input is a text or a list of 1 to 512 texts";

// This route's error body has no "code" and no "param".
Response embeddings_error(std::string_view message) {
  return json_reply(400, Json{{"error", Json{{"message", message}, {"type", "invalid_request_error"}}}});
}

std::optional<std::vector<std::string>> input_texts(const Json& body) {
  const Json* input = member(body, "input");
  if (!input) return std::nullopt;
  if (input->is_string()) return std::vector<std::string>{input->get<std::string>()};
  if (!input->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *input) {
    if (!element.is_string()) continue;
    if (texts.size() == kMostTexts) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

}  // namespace

Json vector_component(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Widened to double and written in the shortest form that reads back as that double.
  return Json(static_cast<double>(value));
}

Json embeddings_object(const Embedded& result) {
  Json data = Json::array();
  for (std::size_t i = 0; i < result.vectors.size(); ++i) {
    Json embedding = Json::array();
    for (float component : result.vectors[i]) embedding.push_back(vector_component(component));
    data.push_back(Json{{"embedding", std::move(embedding)}, {"index", i}, {"object", "embedding"}});
  }
  return Json{{"data", std::move(data)},
              {"model", result.model},
              {"object", "list"},
              {"usage", Json{{"prompt_tokens", result.prompt_tokens}, {"total_tokens", result.prompt_tokens}}}};
}

boost::asio::awaitable<Response> create_embeddings(ApiState state, Request request) {
  const std::optional<Json> body = parse_client_json(request.message.body());
  if (!body) co_return embeddings_error("the body is not JSON");
  std::optional<std::vector<std::string>> texts = input_texts(*body);
  if (!texts) co_return embeddings_error(kInputRefusal);
  const Json* model_value = member(*body, "model");
  std::string model = model_value && model_value->is_string() ? model_value->get<std::string>() : std::string();
  std::vector<std::string> inputs = std::move(*texts);
  auto result = co_await state.backend->embeddings(std::move(model), std::move(inputs));
  if (!result) co_return embeddings_error(result.error().message);
  co_return json_reply(200, embeddings_object(*result));
}

}  // namespace tavrin::api::openai
