#pragma once
// What the joining operations read and change on the running service, built by the service from
// its own parts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tavrin/common/error.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/joining/invitations.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::joining {

struct JoiningParts {
  NodeId self;
  ClusterId cluster;
  // The cluster key, on the one device that holds it; none elsewhere.
  std::shared_ptr<const membership::ClusterKey> cluster_key;
  std::shared_ptr<device::StateStore> store;  // its relay list goes into every ticket
  core::Peers peers;
  core::LogAccess log;
  std::shared_ptr<JoiningPart> invitations;
  // The door's closing time (0: closed) and the discovery that announces it (none: not running).
  std::shared_ptr<std::atomic<std::int64_t>> door_until_ms;
  std::shared_ptr<network::LocalDiscovery> discovery;
  // The cluster's name as the members know it now.
  std::function<std::string()> cluster_name;
  // Whether the device's own person is an administrator; an error when its token does not read.
  std::function<Result<bool>()> caller_is_admin;
  // Where the lines for the person at the terminal go (a batch code's line).
  core::Output output;
};

}  // namespace tavrin::service::joining
