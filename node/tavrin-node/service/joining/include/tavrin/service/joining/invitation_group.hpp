#pragma once
// Devices that joined with a code naming a device group land in that group: once the new device
// shows among the members of the agreed state, its person is set to the group (keeping its role,
// department and reserve) through the administrator's road, like any change of people.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::joining {

// What the placement reads and submits: the agreed state, and the change of people through the
// administrator's road (the refusal, none when it was taken); and where its line for the person
// goes.
struct GroupPlacement {
  core::LogAccess log;
  std::function<network::Task<std::optional<Error>>(consensus::state::Change)> submit;
  core::Output output;
};
// The placement's parts while the service lives; none once it is gone.
using GroupPlacementSource = std::function<std::optional<GroupPlacement>()>;

struct GroupPlacementPace {
  int tries = 60;
  std::chrono::milliseconds pause{1000};
};

// Ends at once on a device without the cluster log, after the change was submitted or refused
// (silently), or when the device has not become a member within the tries. Prints "A device of the
// batch went into GROUP." once the change is in the log. Holds the parts only while it works.
network::Task<void> assign_invitation_group(std::string group, GroupPlacementSource source,
                                            NodeId device, GroupPlacementPace pace = {});

}  // namespace tavrin::service::joining
