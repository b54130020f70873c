// POST "/v1/embeddings": one text or up to 512 texts into vectors by an embedding model of this
// device.
#include <cmath>
#include <cstring>
#include <utility>

#include "tavrin/api/dialects/openai.hpp"
#include "tavrin/common/byte_order.hpp"

namespace tavrin::api::openai {
namespace {

// Turns the texts of a request into vectors and writes them as JSON numbers or base64 text. The
// body, the input and the encoding are checked in that order, and the first failure is answered
// with its own message. The model is asked once for all texts, and only after these checks, so a
// bad format costs no model work. Its vectors are then written in the order they came back, each
// with its index.
constexpr std::size_t kMostTexts = 512;
// The 512 in this text has to change together with kMostTexts.
constexpr std::string_view kInputRefusal = "input is a text or a list of 1 to 512 texts";
constexpr std::string_view kFormatRefusal = "encoding_format is float or base64";

// This route's error body has no "code" and no "param".
Response embeddings_error(std::string_view message) {
  return json_reply(400,
                    Json{{"error", Json{{"message", message}, {"type", "invalid_request_error"}}}});
}

std::optional<std::vector<std::string>> input_texts(const Json& body) {
  const Json* input = member(body, "input");
  if (!input) return std::nullopt;
  if (input->is_string()) return std::vector<std::string>{input->get<std::string>()};
  if (!input->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *input) {
    // Elements that are not strings are passed over and do not count: ["a", 5, "b"] gives two
    // texts. A list with no text at all is refused below.
    if (!element.is_string()) continue;
    // Tested before the push, so 512 texts pass and the 513th refuses the whole list.
    if (texts.size() == kMostTexts) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

// "encoding_format": absent or null is "float"; none for a value that names no format.
std::optional<VectorEncoding> encoding_of(const Json& body) {
  const Json* format = member(body, "encoding_format");
  if (!format || format->is_null()) return VectorEncoding::floats;
  if (!format->is_string()) return std::nullopt;
  const auto& name = format->get_ref<const std::string&>();
  // Names match exactly, so "Float" is refused.
  if (name == "float") return VectorEncoding::floats;
  if (name == "base64") return VectorEncoding::base64;
  return std::nullopt;
}

}  // namespace

// Four bytes for each component, lowest byte first: 1.0 has the bits 0x3F800000 and is written 00
// 00 80 3F. Three components make 12 bytes, which are 16 base64 characters.
std::string vector_base64(std::span<const float> vector) {
  Bytes bytes;
  bytes.reserve(vector.size() * 4);
  for (float component : vector) {
    std::uint32_t bits = 0;
    // Copies the bit pattern; a cast to an integer would convert the value instead and lose the
    // fraction.
    std::memcpy(&bits, &component, 4);
    append_little_u32(bytes, bits);
  }
  return to_base64(bytes);
}

Json vector_component(float value) {
  // JSON has no form for NaN or the infinities, so they become null. The base64 form keeps their
  // bits.
  if (!std::isfinite(value)) return nullptr;
  // Widened to double and written in the shortest form that reads back as that double.
  return Json(static_cast<double>(value));
}

Json embeddings_object(const Embedded& result, VectorEncoding encoding) {
  Json data = Json::array();
  for (std::size_t i = 0; i < result.vectors.size(); ++i) {
    Json embedding = Json::array();
    // The string replaces the empty array made above; an empty vector in the float format stays an
    // empty array.
    if (encoding == VectorEncoding::base64)
      embedding = vector_base64(result.vectors[i]);
    else
      for (float component : result.vectors[i]) embedding.push_back(vector_component(component));
    data.push_back(
        Json{{"embedding", std::move(embedding)}, {"index", i}, {"object", "embedding"}});
  }
  // Embedding generates no tokens, so the total equals the prompt count.
  return Json{{"data", std::move(data)},
              {"model", result.model},
              {"object", "list"},
              {"usage", Json{{"prompt_tokens", result.prompt_tokens},
                             {"total_tokens", result.prompt_tokens}}}};
}

boost::asio::awaitable<Response> create_embeddings(ApiState state, Request request) {
  const auto body = read_client_body(request.message.body());
  if (!body) co_return embeddings_error(body.error());
  std::optional<std::vector<std::string>> texts = input_texts(*body);
  if (!texts) co_return embeddings_error(kInputRefusal);
  const std::optional<VectorEncoding> encoding = encoding_of(*body);
  if (!encoding) co_return embeddings_error(kFormatRefusal);
  // A missing model, or one that is not a string, is passed on as an empty name and not refused
  // here.
  const Json* model_value = member(*body, "model");
  std::string model =
      model_value && model_value->is_string() ? model_value->get<std::string>() : std::string();
  std::vector<std::string> inputs = std::move(*texts);
  auto result = co_await state.ask->embeddings(std::move(model), std::move(inputs));
  if (!result) co_return embeddings_error(result.error().message);
  co_return json_reply(200, embeddings_object(*result, *encoding));
}

}  // namespace tavrin::api::openai
