#pragma once
// The answers of the node's own pages' routes: JSON that no cache keeps, and their error body.
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"

namespace tavrin::api {

// Content-Type "application/json", Cache-Control "no-store", the JSON text as the body.
inline Response json_reply_no_store(unsigned status, const nlohmann::ordered_json& body) {
  Response r = Response::text(status, "application/json", body.dump());
  r.headers.emplace_back("cache-control", "no-store");
  return r;
}

// Content-Type "application/json" and the compact JSON text, the keys of every object in byte
// order: the answers of the routes that the organization's other programs call.
inline Response json_reply(unsigned status, const nlohmann::json& body) {
  return Response::text(status, "application/json", body.dump());
}

// {"error": message} as `json_reply` writes it.
inline Response json_error(unsigned status, std::string_view message) {
  return json_reply(status, nlohmann::json{{"error", message}});
}

// {"error": message}.
inline Response error_body(unsigned status, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"] = message;
  return json_reply_no_store(status, body);
}

// 403 with an empty body: the answer to a caller that is not this computer.
inline Response not_local() {
  Response r;
  r.status = 403;
  return r;
}

}  // namespace tavrin::api
