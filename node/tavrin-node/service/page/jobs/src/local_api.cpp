// The node's own API address for the workers it starts.
#include "tavrin/service/page/jobs/local_api.hpp"

#include <algorithm>
#include <array>

namespace tavrin::service::page::jobs {

std::optional<std::string> local_api_url(std::string_view host) {
  if (!std::all_of(host.begin(), host.end(), [](char c) { return c > ' ' && c < 127; }))
    return std::nullopt;
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = host.substr(0, colon), port = host.substr(colon + 1);
  constexpr std::array<std::string_view, 3> kLoopback{"127.0.0.1", "localhost", "[::1]"};
  if (std::find(kLoopback.begin(), kLoopback.end(), name) == kLoopback.end()) return std::nullopt;
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return "http://" + std::string(host);
}

}  // namespace tavrin::service::page::jobs
