#pragma once
// The `serve` command: the long-running life of the node program on a device. It starts the
// node service, prints a summary, opens an invitation when asked, reports what happens in the
// cluster until Ctrl-C (SIGINT) or SIGTERM, and then stops the service in its fixed order.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/types/socket_address.hpp"

namespace tavrin::service::node {

struct ServeOptions {
  std::filesystem::path data;
  SocketAddress listen;
  bool invite = false;
  SocketAddress api;
  std::optional<std::filesystem::path> panel;
  v1::DeviceInfo device;  // this device's description
  bool local_discovery = true;
};

inline constexpr std::string_view kNoClusterServe =
    "This device belongs to no cluster yet: run tavrin-node create, or tavrin-node join <ticket>.";

// Runs until SIGINT or SIGTERM; prints on `out`.
[[nodiscard]] Result<void> serve_command(const ServeOptions& options, std::ostream& out);

// The status clock's period: 10 seconds for a terminal, else 600 seconds.
std::chrono::seconds status_period(bool terminal);

}  // namespace tavrin::service::node
