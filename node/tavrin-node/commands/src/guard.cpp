// The control API's guard in front of every route, and the listeners' certificate text.
#include "tavrin/commands/guard.hpp"

#include <sodium.h>

#include "tavrin/common/encoding.hpp"

namespace tavrin::commands {
namespace {

// Decides whether a request may pass to the control API, picks the key out of its headers, and
// writes certificate bytes as PEM text. Loopback requests are judged by their origin alone, all
// others by a key.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// sodium_memcmp needs equal lengths and takes the same time wherever the bytes differ, so the size
// test must come first.
bool same_key(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

GuardAnswer api_guard(const GuardRequest& r, const std::optional<std::string>& api_key) {
  if (r.from_loopback) {
    if (!r.origin_is_local)
      return {false, 403, "a page of another site may not use this device's agent",
              "permission_error"};
    return {true, 0, {}, {}};
  }
  // An empty configured key counts as none, so an empty bearer cannot match it.
  bool has_key = api_key && !api_key->empty();
  if ((has_key && r.bearer && same_key(*r.bearer, *api_key)) || r.key_accepted_by_node)
    return {true, 0, {}, {}};
  return {false, 401, "this API wants its key", "authentication_error"};
}

std::optional<std::string> presented_key(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key) {
  // "Bearer " is 7 characters and matched by exact case; other Authorization values fall through
  // to x_api_key.
  if (authorization && authorization->starts_with("Bearer ") && visible_ascii(*authorization))
    return std::string(authorization->substr(7));
  if (x_api_key && visible_ascii(*x_api_key)) return std::string(*x_api_key);
  return std::nullopt;
}

std::string certificate_pem(std::span<const std::uint8_t> der) {
  std::string b64 = to_base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // 100 base64 characters give lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace tavrin::commands
