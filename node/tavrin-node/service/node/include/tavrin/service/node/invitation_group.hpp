#pragma once
// Devices that joined with a code naming a device group land in that group: once the new device
// shows among the members of the agreed state, its person is set to the group (keeping its role,
// department and reserve) through the administrator's road, like any change of people.
#include <chrono>
#include <memory>
#include <string>

#include "tavrin/network/run.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::node {

class NodeService;

struct GroupPlacementPace {
  int tries = 60;
  std::chrono::milliseconds pause{1000};
};

// Ends at once on a device without the cluster log, after the change was submitted or refused
// (silently), or when the device has not become a member within the tries. Prints "A device of the
// batch went into GROUP." once the change is in the log. Holds the service only while it works.
network::Task<void> assign_invitation_group(std::string group, std::shared_ptr<NodeService> service,
                                            NodeId device, GroupPlacementPace pace = {});

}  // namespace tavrin::service::node
