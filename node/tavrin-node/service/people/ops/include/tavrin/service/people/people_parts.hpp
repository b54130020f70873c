#pragma once
// The handles that the people's operations take: the cluster log's access, the device's own facts
// and membership token, the key app's queue, the device table, the relay store, the open requests
// for tokens, and the hand-over of a change to a computer on a device without the cluster log.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/people/approval_queue.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/service/status/named.hpp"

namespace tavrin::service::people {

// A device without the cluster log hands a change to a computer of the organization: nothing when
// a computer took it, else what the person is told.
using HandToComputer =
    std::function<network::Task<std::optional<Error>>(consensus::state::Change, bool)>;

struct PeopleParts {
  core::LogAccess log;
  core::DeviceFacts device;
  Bytes token;  // this device's membership token, read where there is no cluster log
  std::shared_ptr<ApprovalQueue> waiting;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<device::StateStore> store;  // none while the state store is not open
  std::shared_ptr<OpenRequests> requests;
  HandToComputer hand_to_computer;
};

}  // namespace tavrin::service::people
