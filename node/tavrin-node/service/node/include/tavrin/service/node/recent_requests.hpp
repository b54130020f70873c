#pragma once
// One entry of the control API's list of recently answered requests, and its JSON form.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::service::node {

struct RecentRequest {
  std::int64_t at_ms = 0;  // Unix milliseconds; before 1970 it is negative
  std::string endpoint;
  std::string agent;
  std::optional<std::string> key;
  std::uint16_t status = 0;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint64_t ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint32_t> queued;
};

// An object with every member present, absent values as null, keys in alphabetical order:
// "agent", "atMs", "endpoint", "firstTokenMs", "key", "ms", "queued", "status", "tokensIn",
// "tokensOut".
nlohmann::json recent_request_json(const RecentRequest& record);

}  // namespace tavrin::service::node
