#pragma once
// The service's side of an update rollout: the update pass that the cluster-state follower runs
// about once a minute, this device's turn in the rollout, the fetch of its installer, and the files
// that the control API's "/updates/{name}" hands to the desktop app.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/telemetry/publisher.hpp"

namespace tavrin::service::rollout {

// What the rollout reads and writes of the running service.
struct RolloutParts {
  core::LogAccess log;
  core::Peers peers;
  core::DeviceFacts device;
  // The members' devices as the status tables know them.
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  // The desktop app's version as its last update request gave it, and the installer last handed
  // to it.
  std::shared_ptr<status::Named<std::string>> app_version;
  std::shared_ptr<status::Named<std::optional<telemetry::UpdateInstall>>> updating;
  // A change of the people's side without the presence check: nothing when it was taken, else
  // the refusal.
  std::function<network::Task<std::optional<Error>>(consensus::state::Change)> submit_people;
  core::Output output;  // the service's lines
};

// One update pass over the "updates" folder and the agreed state; the download of this device's
// installer, when its turn has come, starts in `fetches` and is not waited for.
network::Task<void> follow_update_rollout(RolloutParts parts, TaskGroup& fetches);

// Whether this device's wave of the rollout has begun, by the member set and the wall clock.
bool is_my_update_turn(const core::Peers& peers, const core::DeviceFacts& device,
                       const consensus::state::Rollout& rollout);

// Keeps the installer of the rollout's offer for this device's platform, fetched from the members
// in the member set's order; nothing when it is kept already or no member sends it.
network::Task<void> fetch_update(const core::Peers& peers, const core::DeviceFacts& device,
                                 consensus::state::Rollout rollout);

// A file of the update for the desktop app: the channel file of a platform ("<platform>.json") or
// an installer by its SHA-256, while the cluster rolls an update out and this device's turn has
// come. A non-empty `app_version` is recorded first; handing out an installer marks this device as
// updating to the offered version. Nothing on a device without the cluster log.
std::optional<Bytes> update_files(const RolloutParts& parts, std::string_view name,
                                  std::string_view app_version);
// Where the installer of that name lies when this device offers it now, for a caller that reads
// it in pieces; none for a channel file or a file not offered. Noted as handed out as
// update_files does.
std::optional<std::filesystem::path> update_installer(const RolloutParts& parts,
                                                      std::string_view name,
                                                      std::string_view app_version);

}  // namespace tavrin::service::rollout
