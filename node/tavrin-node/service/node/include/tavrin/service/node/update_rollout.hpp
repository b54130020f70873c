#pragma once
// The service's side of an update rollout: the update pass that the cluster-state follower runs
// about once a minute, this device's turn in the rollout, the fetch of its installer, and the files
// that the control API's "/updates/{name}" hands to the desktop app.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::service::node {

class NodeService;

// One update pass over the "updates" folder and the agreed state; the download of this device's
// installer, when its turn has come, starts in `fetches` and is not waited for.
network::Task<void> follow_update_rollout(std::shared_ptr<NodeService> service, TaskGroup& fetches);

// Whether this device's wave of the rollout has begun, by the member set and the wall clock.
bool is_my_update_turn(const NodeService& service, const consensus::state::Rollout& rollout);

// Keeps the installer of the rollout's offer for this device's platform, fetched from the members
// in the member set's order; nothing when it is kept already or no member sends it.
network::Task<void> fetch_update(std::shared_ptr<NodeService> service,
                                 consensus::state::Rollout rollout);

// A file of the update for the desktop app: the channel file of a platform ("<platform>.json") or
// an installer by its SHA-256, while the cluster rolls an update out and this device's turn has
// come. A non-empty `app_version` is recorded first; handing out an installer marks this device as
// updating to the offered version. Nothing on a device without the cluster log.
std::optional<Bytes> update_files(NodeService& service, std::string_view name,
                                  std::string_view app_version);
// Where the installer of that name lies when this device offers it now, for a caller that reads
// it in pieces; none for a channel file or a file not offered. Noted as handed out as
// update_files does.
std::optional<std::filesystem::path> update_installer(NodeService& service, std::string_view name,
                                                      std::string_view app_version);

}  // namespace tavrin::service::node
