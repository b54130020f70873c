#pragma once
// The `serve` command: the long-running life of the node program on a device. It starts the
// node service, prints a summary, opens an invitation when asked, reports what happens in the
// cluster until Ctrl-C (SIGINT) or SIGTERM, and then stops the service in its fixed order.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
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

class NodeService;
class SetupBackend;

// For a program that runs `serve` inside itself: what it is told, and a way to end it.
struct ServeHooks {
  // The set-up service runs: the backend that the control API, open now, serves in set-up mode.
  std::function<void(std::shared_ptr<SetupBackend>)> setup_started;
  // The member's service runs, and its control API is open.
  std::function<void(std::shared_ptr<NodeService>)> member_started;
  // Given at the start: a function that ends `serve` as Ctrl-C does. Any thread may call it while
  // `serve` runs.
  std::function<void(std::function<void()>)> stopper;
};

// On a device of no cluster, the set-up service runs until a creation or a join made the device a
// member, and `serve` goes on as a member. Runs until SIGINT or SIGTERM; prints on `out`.
[[nodiscard]] Result<void> serve_command(const ServeOptions& options, std::ostream& out, ServeHooks hooks = {});

inline constexpr std::string_view kNoClusterPanel =
    "This device belongs to no cluster yet. Create one or join one in the panel: http://";

// The status clock's period: 10 seconds for a terminal, else 600 seconds.
std::chrono::seconds status_period(bool terminal);

}  // namespace tavrin::service::node
