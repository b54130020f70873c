// The JSON form of a recently answered request.
#include "tavrin/service/node/recent_requests.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::service::node {

nlohmann::json recent_request_json(const RecentRequest& r) {
  // An open map: nlohmann::json keeps object members sorted by name, as every run-time map of
  // the node is written.
  auto or_null = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  j["atMs"] = r.at_ms;
  j["endpoint"] = r.endpoint;
  j["agent"] = r.agent;
  j["key"] = or_null(r.key);
  j["status"] = r.status;
  j["tokensIn"] = r.tokens_in;
  j["tokensOut"] = r.tokens_out;
  j["ms"] = r.ms;
  j["firstTokenMs"] = or_null(r.first_token_ms);
  j["queued"] = or_null(r.queued);
  return j;
}

}  // namespace tavrin::service::node
