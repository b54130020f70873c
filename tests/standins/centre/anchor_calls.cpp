// The centre stand-in's calls of the anchor's routes.
#include "tavrin/standins/centre_anchor.hpp"

namespace tavrin::standins {

// Turns calls into JSON POSTs to the anchor: the route methods build a path and a body, and post()
// adds the secret and the content type before http_call sends them. The address and secret are set
// once here and the calls change no state, so they can come in any order.
CentreAnchorCalls::CentreAnchorCalls(std::string anchor_api, std::string secret)
    : api_(std::move(anchor_api)), secret_(std::move(secret)) {}

test_support::HttpReply CentreAnchorCalls::post(
    std::string_view path, std::string_view body,
    std::vector<std::pair<std::string, std::string>> headers) const {
  // The list is this call's own copy, so the secret is not added to the caller's.
  headers.emplace_back("x-tavrin-anchor", secret_);
  headers.emplace_back("content-type", "application/json");
  return test_support::http_call(api_, "POST", path, headers, body);
}

test_support::HttpReply CentreAnchorCalls::token(std::string_view device,
                                                 std::string_view owner) const {
  nlohmann::json body{{"device", device}};
  // Without an owner the key is left out of the body, not sent as empty text.
  if (!owner.empty()) body["owner"] = owner;
  return post("/anchor/v1/token", body.dump());
}

test_support::HttpReply CentreAnchorCalls::standing(
    std::string_view device, std::string_view standing,
    const std::vector<std::string>& revocation) const {
  return post("/anchor/v1/standing",
              nlohmann::json{{"device", device}, {"standing", standing}, {"revocation", revocation}}
                  .dump());
}

test_support::HttpReply CentreAnchorCalls::choose_model(const nlohmann::json& record) const {
  return post("/anchor/v1/model", record.dump());
}

test_support::HttpReply CentreAnchorCalls::ask(const nlohmann::json& question) const {
  return post("/anchor/v1/ask", question.dump());
}

}  // namespace tavrin::standins
