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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"

#include "tavrin/api/http.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/anchor/anchor.hpp"
#include "tavrin/service/key/parts.hpp"
#include "tavrin/types/socket_address.hpp"

namespace tavrin::service::root {

struct ServeOptions {
  std::filesystem::path data;
  SocketAddress listen;
  bool invite = false;
  SocketAddress api;
  std::optional<std::filesystem::path> panel;
  v1::DeviceInfo device;  // this device's description
  bool local_discovery = true;
  // The threads of the member's HTTP servers (the control API, the API on the local network).
  std::size_t http_threads = 2;
  // The device's GPUs, added to `device` by the member's start-up (see ServiceOptions).
  std::function<std::vector<v1::Accelerator>()> find_gpus{};
};

inline constexpr std::string_view kNoClusterServe =
    "This device belongs to no cluster yet: run tavrin-node create, or tavrin-node join <ticket>.";

class NodeService;
class SetupJoining;

// What the features built on the member's service take of it: the anchor (held with the service)
// and the key app's parts.
struct FeatureParts {
  std::shared_ptr<anchor::Anchor> anchor;
  key::KeyParts key;
};

// A background task of a feature, and the name it runs under among the service's tasks.
struct FeatureTask {
  std::string name;
  boost::asio::awaitable<void> run;
};

// For a program that runs `serve` inside itself: what it is told, and a way to end it.
struct ServeHooks {
  // The set-up service runs: the joining port that the control API, open now, serves in set-up
  // mode.
  std::function<void(std::shared_ptr<SetupJoining>)> setup_started;
  // The member's service runs, and its control API is open.
  std::function<void(std::shared_ptr<NodeService>)> member_started;
  // Given at the start: a function that ends `serve` as Ctrl-C does. Any thread may call it while
  // `serve` runs.
  std::function<void(std::function<void()>)> stopper;
  // The routes of the features built on the member's service (the key app's, the anchor's),
  // merged into the control API's and behind its guard.
  std::function<api::Router(const FeatureParts&)> feature_routes;
  // The background tasks of those features: started on the service's loop once it runs, ended
  // with its own.
  std::function<std::vector<FeatureTask>(const FeatureParts&)> feature_tasks;
};

// On a device of no cluster, the set-up service runs until a creation or a join made the device a
// member, and `serve` goes on as a member. Runs until SIGINT or SIGTERM; prints on `out`.
[[nodiscard]] Result<void> serve_command(const ServeOptions& options, std::ostream& out,
                                         ServeHooks hooks = {});

inline constexpr std::string_view kNoClusterPanel =
    "This device belongs to no cluster yet. Create one or join one in the panel: http://";

// The status clock's period: 10 seconds for a terminal, else 600 seconds.
std::chrono::seconds status_period(bool terminal);

}  // namespace tavrin::service::root
