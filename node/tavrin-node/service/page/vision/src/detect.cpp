// POST /v1/vision/detect: a picture asked of a served model, raw or as base64 in JSON.
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "handlers.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/vision/bodies.hpp"

namespace tavrin::service::page::vision {

namespace {

constexpr std::string_view kInvalid = "invalid_request_error";
constexpr std::string_view kServer = "server_error";

// What a request asks: the served name, the picture and the confidence it gave.
struct Picture {
  std::string model;
  std::string bytes;
  std::optional<double> conf;
};

// The JSON form for a readable Content-Type whose first 16 bytes say "application/json"; the raw
// form for any other, and for none.
bool is_json_form(const Request& request) {
  const std::string_view type = request.header("content-type");
  return api::readable_header_value(type) && type.starts_with("application/json");
}

// The raw form takes the body itself, not a copy of it.
std::variant<Picture, Response> read_picture(Request& request) {
  Picture picture;
  if (is_json_form(request)) {
    auto asked = json::read_body<Asked>(request.message.body(), kAsked);
    if (!asked) return vision_error(400, kSendImage, kInvalid);
    std::string_view image = asked->image;
    if (const auto at = image.find("base64,"); at != std::string_view::npos)
      image.remove_prefix(at + 7);
    auto bytes = from_base64(image);
    if (!bytes) return vision_error(400, kNotBase64, kInvalid);
    picture.model = std::move(asked->model);
    picture.bytes.assign(bytes->begin(), bytes->end());
    picture.conf = asked->conf;
  } else {
    const auto query = jobs::query_of(request);
    const auto model = jobs::query_value(query, "model");
    if (!model) return vision_error(400, kNameModel, kInvalid);
    picture.model = std::string(*model);
    if (const auto conf = jobs::query_value(query, "conf")) picture.conf = decimal_number(*conf);
    picture.bytes = std::move(request.message.body());
  }
  if (picture.bytes.empty() || picture.bytes.size() > kPictureMost)
    return vision_error(400, kOnePicture, kInvalid);
  return picture;
}

// The served entry looked up, the picture kept and asked; the file goes whatever the outcome.
Response ask_served(const State& state, const Picture& picture) {
  const auto list = state.served.read();
  const Json* entry = find_served(list, picture.model);
  if (entry == nullptr) return vision_error(404, std::string(kNoServed) + picture.model, kInvalid);
  const auto weights_it = entry->is_object() ? entry->find("spec") : entry->end();
  const std::string weights =
      weights_it != entry->end() && weights_it->is_string() ? weights_it->get<std::string>() : "";
  const double conf = detection_conf(picture.conf, *entry);
  const auto& h = state.handles;
  const auto kept = keep_picture(h.data / "vision" / "api", "", "img", picture.bytes);
  if (!kept) return vision_error(500, kNotKept, kServer);
  auto answer = detect_on_served(*h.workers, h.data, picture.model, weights, *kept, conf, h.limits);
  std::error_code ec;
  fs::remove(*kept, ec);
  if (!answer) return vision_error(503, answer.error().message, kServer);
  if (answer->is_object())
    if (const auto error = answer->find("error"); error != answer->end() && error->is_string())
      return vision_error(400, error->get<std::string>(), kInvalid);
  return api::json_reply_no_store(200, detection_reply(picture.model, *answer));
}

}  // namespace

asio::awaitable<Response> detect_picture(std::shared_ptr<State> state, Request request) {
  auto read = read_picture(request);
  if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
  // A large picture is held once: its base64 goes as soon as it is decoded.
  request.message.body().clear();
  request.message.body().shrink_to_fit();
  const Picture picture = std::move(std::get<Picture>(read));
  std::optional<Response> reply;
  try {
    co_await state->handles.waits->run([&] { reply = ask_served(*state, picture); });
  } catch (const std::exception&) {
    reply.reset();
  }
  if (!reply) co_return vision_error(503, kDidNotAnswer, kServer);
  co_return std::move(*reply);
}

}  // namespace tavrin::service::page::vision
