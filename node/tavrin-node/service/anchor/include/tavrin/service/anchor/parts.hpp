#pragma once
// The handles that the anchor takes of the running service: its routes, its admission of givers
// and its task each use a few of them.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/v1/models.hpp"

#include "tavrin/api/step_channel.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/ask/road.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/gossip/apply.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/runs/start_model.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/hub_download.hpp"

namespace tavrin::service::anchor {

// Pulls a model into the device's model store (a hub file from `hub`) as one of the service's own
// tasks; the pull's steps as they come, the last a failure when it failed.
using ModelPull = std::function<api::StepChannel<v1::PullModelResponse>::Stream(
    v1::PullModelRequest request, store::HubSource hub)>;

struct AnchorParts {
  core::DeviceFacts device;                                   // its id and data folder
  std::shared_ptr<const membership::ClusterKey> cluster_key;  // none: this device does not hold it
  std::shared_ptr<log::ClusterLog> cluster_log;  // none: this device does not run the log
  std::shared_ptr<const network::NodeKey> key;   // signs the gossip of a giver let in
  core::Peers peers;
  std::shared_ptr<device::StateStore> store;  // the relays; none while it is not open
  // A giver's device id to its owner, kept in "owners.json".
  std::shared_ptr<status::Named<std::map<std::string, std::string>>> owners;
  // Where the anchor's routes leave the admission of the givers they made tokens for.
  std::shared_ptr<status::Named<network::AdmitStranger>> admit_giver;
  core::PlanBoard plans;
  gossip::GossipParts gossip;
  runs::ModelStarts starts;
  ask::AskRoad ask;
  boost::asio::any_io_executor executor;
  ModelPull pull;  // empty: the model store is not open
  core::Output output;
};

// The anchor's parts for one use at a time, while the service lives: none once it is gone.
using AnchorSource = std::function<std::optional<AnchorParts>()>;

}  // namespace tavrin::service::anchor
