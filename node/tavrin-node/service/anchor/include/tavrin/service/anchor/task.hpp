#pragma once
// The anchor of a public cluster: a computer that holds the cluster key, leads the cluster's log,
// names itself the cluster's anchor and keeps the model that the maker's service chose fetched and
// running. Its task claims the place when the device was started to be the anchor, then every 30
// seconds brings the running model in line with "anchor.model".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::service::node {
class NodeService;
}

namespace tavrin::service::anchor {

inline constexpr std::string_view kAnchorWantedFile = "anchor.wanted";

// Signs the change with the cluster key and writes it to the cluster log; whether the log took it.
network::Task<bool> submit_anchor_change(std::shared_ptr<node::NodeService> service, consensus::state::Change change);

// The hash (hexadecimal BLAKE3) of the model that the cluster's main plan runs; none when there is
// no plan, it does not decode, has no stage or names no model.
std::optional<std::string> running_model(const consensus::state::Agreed& agreed);

// The background task; it returns only when this device shall not be the anchor. Every pass
// holds the service only while it runs.
network::Task<void> anchor_task(std::weak_ptr<node::NodeService> service);

}  // namespace tavrin::service::anchor
