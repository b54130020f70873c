#pragma once
// The service's side of an update rollout: the update pass that the cluster-state follower runs
// about once a minute, this device's turn in the rollout, the fetch of its installer, and the files
// that the control API's "/updates/{name}" hands to the desktop app. The `Rollout` owns what the
// desktop app last told and was given; the service builds it once with the handles it reads.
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
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/service/telemetry/publisher.hpp"

namespace tavrin::service::rollout {

using status::DeviceTable;
// A change of the people's side without the presence check: nothing when it was taken, else the
// refusal.
using SubmitPeople =
    std::function<network::Task<std::optional<Error>>(consensus::state::Change change)>;

// What the rollout is built with.
struct RolloutHandles {
  core::LogAccess log;
  NodeId self;
  std::filesystem::path data;
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<network::Endpoint> endpoint;  // where installers are fetched; none: nowhere
  // Whoever builds the rollout keeps the table alive longer (none: no device is known).
  const DeviceTable* devices = nullptr;
  SubmitPeople submit_people;
  core::Output output;  // the service's lines
};

class Rollout {
 public:
  explicit Rollout(RolloutHandles handles);
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;

  // The desktop app's version as its last update request gave it.
  std::string app_version() const { return app_version_.copy(); }
  // The version of the installer last handed to the desktop app, and when.
  std::optional<telemetry::UpdateInstall> updating() const { return updating_.copy(); }

  // One update pass over the "updates" folder and the agreed state; the download of this device's
  // installer, when its turn has come, starts in `fetches` and is not waited for. The rollout
  // must live until the pass has ended.
  network::Task<void> follow(TaskGroup& fetches);

  // A file of the update for the desktop app: the channel file of a platform ("<platform>.json")
  // or an installer by its SHA-256, while the cluster rolls an update out and this device's turn
  // has come. A non-empty `app_version` is recorded first; handing out an installer marks this
  // device as updating to the offered version. Nothing on a device without the cluster log.
  std::optional<Bytes> update_files(std::string_view name, std::string_view app_version);
  // Where the installer of that name lies when this device offers it now, for a caller that reads
  // it in pieces; none for a channel file or a file not offered. Noted as handed out as
  // update_files does.
  std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                        std::string_view app_version);

 private:
  // The rollout that the cluster runs and whose turn has come for this device.
  std::optional<consensus::state::Rollout> due_rollout(std::string_view app_version);

  RolloutHandles handles_;
  status::Named<std::string> app_version_{"app version"};
  status::Named<std::optional<telemetry::UpdateInstall>> updating_{"updating"};
};

// Whether this device's wave of the rollout has begun, by the member set and the wall clock.
bool is_my_update_turn(const network::MemberSet& members, const NodeId& self,
                       const consensus::state::Rollout& rollout);

// Keeps the installer of the rollout's offer for this device's platform, fetched from the members
// in the member set's order; nothing when it is kept already, no member sends it or there is no
// endpoint.
network::Task<void> fetch_update(std::shared_ptr<network::Endpoint> endpoint,
                                 const network::MemberSet& members, NodeId self,
                                 std::filesystem::path data, consensus::state::Rollout rollout);

}  // namespace tavrin::service::rollout
