// The feature switches and the body cap.
#include "tavrin/api/dialects/features.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavrin/api/dialects/anthropic.hpp"

namespace tavrin::api {
namespace {

// Holds each request to the server's switches and size cap before a route sees it. check_features
// builds a layer that fetches the features, compares the body size with the cap, and then parses
// the body so that feature_refusal can look for something turned off. A refusal goes out through
// refusal_response, shaped for the dialect the path belongs to; otherwise the request moves on to
// the next handler. The size check comes first, so an oversized body is not parsed.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length is compared first, because the subtraction would wrap for a text shorter than the
// ending.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Without a '?' find gives npos and substr keeps the whole target. The view points into the
// request and must not outlive it.
std::string_view path_of(const Request& request) {
  const std::string_view target = request.message.target();
  return target.substr(0, target.find('?'));
}

constexpr std::string_view kNoJson = "this server does not answer in JSON: it is turned off";

}  // namespace

std::optional<std::string> feature_refusal(const ApiFeatures& f, std::string_view path,
                                           const Json& body) {
  const bool ollama = starts_with(path, "/api/");
  if (!f.embeddings && (ends_with(path, "/embeddings") || path == "/api/embed"))
    return "this server does not make vectors of texts: it is turned off";
  if (!f.stream) {
    const Json* stream = member(body, "stream");
    // On /api/ paths a missing or non-boolean stream counts as asking for one: /api/chat without
    // the field is refused, while /v1/messages without it passes.
    const bool asks = (stream && stream->is_boolean() && stream->get<bool>()) ||
                      (ollama && !(stream && stream->is_boolean()) && !ends_with(path, "/embed"));
    if (asks)
      return "this server does not stream answers: it is turned off; ask with \"stream\": false";
  }
  if (!f.tools) {
    const Json* tools = member(body, "tools");
    // An empty tools list asks for nothing and passes.
    if (tools && tools->is_array() && !tools->empty())
      return "this server does not call tools: it is turned off";
  }
  // The prefix covers both json_object and json_schema.
  if (const Json* type = at_pointer(body, "/response_format/type");
      type && type->is_string() && starts_with(type->get_ref<const std::string&>(), "json")) {
    if (!f.json) return std::string(kNoJson);
    return std::nullopt;
  }
  if (ollama && !f.json) {
    const Json* format = member(body, "format");
    if (format && !format->is_null()) return std::string(kNoJson);
  }
  return std::nullopt;
}

Response refusal_response(unsigned status, std::string_view path, std::string_view message) {
  // Each dialect's clients read a refusal in their own shape: Anthropic's SDK looks for
  // {"type":"error","error":{...}}.
  if (path == "/v1/messages")
    return anthropic_error(status, status == 413 ? "request_too_large" : "invalid_request_error",
                           message);
  Json body;
  // Under /api/ the error is a plain string; elsewhere it is an object with a message and a type.
  if (starts_with(path, "/api/")) {
    body["error"] = message;
  } else {
    body["error"] = Json{{"code", nullptr},
                         {"message", message},
                         {"param", nullptr},
                         {"type", "invalid_request_error"}};
  }
  return Response::text(status, "application/json", compact(body));
}

Layer check_features(std::shared_ptr<ModelNamesPort> names, BlockingRunner blocking) {
  return [names = std::move(names), blocking = std::move(blocking)](Handler next) -> Handler {
    return [names, blocking,
            next = std::move(next)](Request request) -> boost::asio::awaitable<Response> {
      const ApiFeatures features = co_await api_features_of(*names, blocking);
      const std::string path(path_of(request));
      // Widened before the multiplication: in 32 bits, 4096 MB would wrap to 0. A body of exactly
      // the cap passes.
      const std::uint64_t cap = std::uint64_t{features.request_mb} * 1'048'576;
      if (request.message.body().size() > cap)
        co_return refusal_response(
            413, path,
            fmt::format("the request is larger than this server takes ({} MB)",
                        features.request_mb));
      // A body that does not parse is not refused here but goes on to the next handler.
      if (auto body = parse_client_json(request.message.body())) {
        if (auto refusal = feature_refusal(features, path, *body))
          co_return refusal_response(400, path, *refusal);
      }
      co_return co_await next(std::move(request));
    };
  };
}

}  // namespace tavrin::api
