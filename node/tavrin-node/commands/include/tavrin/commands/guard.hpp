#pragma once
// The control API's guard in front of every route, and the listeners' certificate text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::commands {

// What the guard knows of one request.
struct GuardRequest {
  bool from_loopback = false;   // 127.x.x.x or ::1
  bool origin_is_local = true;  // no page origin, or this device's own page
  std::optional<std::string>
      bearer;  // after "Bearer " in Authorization, else x-api-key (visible ASCII)
  bool key_accepted_by_node =
      false;  // the node took the presented key as one of the cluster's API keys
};

struct GuardAnswer {
  bool pass = false;
  int status = 0;  // 403 or 401 when refused
  std::string message;
  std::string type;
};

// A key that is present but empty counts as none. With no key, only this device's own requests
// pass: a request from another address is refused.
GuardAnswer api_guard(const GuardRequest& request, const std::optional<std::string>& api_key);

// The key that the request presents: after "Bearer " in Authorization, else x-api-key; a value with
// characters outside visible ASCII counts as absent.
std::optional<std::string> presented_key(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key);

// PEM text (label CERTIFICATE) of DER bytes: base64 in lines of 64 characters, line feeds only.
std::string certificate_pem(std::span<const std::uint8_t> der);

}  // namespace tavrin::commands
