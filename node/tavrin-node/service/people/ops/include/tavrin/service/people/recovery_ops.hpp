#pragma once
// The recovery file on the service's side: sealing the cluster key for an administrator, and the
// start-up step that makes a device that loaded a recovery file an administrator of its cluster.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/service.hpp"

#include "tavrin/device/recovery_file.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::people {

inline constexpr std::string_view kRecoveredMarker = "recovered";
inline constexpr std::string_view kAdminByRecovery =
    "This device is an administrator now, by the recovery file.\n";

// The recovery file's text, sealed with the request's password, for an administrator on the
// device that holds the cluster key.
std::expected<v1::SaveRecoveryResponse, Refusal> save_recovery(
    const PeopleParts& parts, const v1::SaveRecoveryRequest& request);

// The device's state store as the recovery file's commands use it: opening it (refused while a
// service holds it) and this device's cluster id.
device::StateAccess recovery_state_access();

// The cluster log as the step uses it: the agreed state as last applied (none before the first
// apply), and a command signed by the cluster key written to it (none when it was written, else
// why not).
class RecoveryLog {
 public:
  virtual ~RecoveryLog() = default;
  virtual std::shared_ptr<const consensus::state::Agreed> applied() const = 0;
  virtual network::Task<std::optional<std::string>> write(consensus::state::Command command) = 0;
};

// The cluster log this device runs.
std::shared_ptr<RecoveryLog> recovery_log(std::shared_ptr<log::ClusterLog> log);

// What the step works on; the follower's start-up runs it once after the log's bootstrap.
struct RecoveryParts {
  std::filesystem::path data;
  NodeId self;
  std::optional<membership::ClusterKey> cluster_key;
  std::shared_ptr<RecoveryLog> log;
  core::Output out{};  // where the line goes once this device is an administrator
  int attempts = 30;
  std::chrono::milliseconds pause{2000};
};

// With the cluster key and the "recovered" marker: signs with the cluster key a change that makes
// this device's person an administrator, until the agreed state shows it as one; then removes the
// marker and says so. Gives up quietly after the attempts, leaving the marker for the next start.
network::Task<void> take_admin_by_recovery_file(RecoveryParts parts);

}  // namespace tavrin::service::people
