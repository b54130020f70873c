#pragma once
// The maker's service as the caller of a public cluster's anchor: it shows the anchor's secret in
// "x-tavrin-anchor" and posts the anchor routes' bodies over plain HTTP on loopback: a giver's
// token, a device's standing, the cluster's model record, and questions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/plain_http.hpp"

namespace tavrin::standins {

class CentreAnchorCalls {
 public:
  // `anchor_api`: the anchor's control API, "127.0.0.1:port"; `secret`: the anchor's secret.
  CentreAnchorCalls(std::string anchor_api, std::string secret);

  test_support::HttpReply token(std::string_view device, std::string_view owner = {}) const;
  test_support::HttpReply standing(std::string_view device, std::string_view standing,
                                   const std::vector<std::string>& revocation = {}) const;
  // The model record that the centre chose: {"model", "quant", "repo", "file"}.
  test_support::HttpReply choose_model(const nlohmann::json& record) const;
  test_support::HttpReply ask(const nlohmann::json& question) const;
  // Any POST to the anchor with the secret header and these others.
  test_support::HttpReply post(std::string_view path, std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::string api_;
  std::string secret_;
};

}  // namespace tavrin::standins
