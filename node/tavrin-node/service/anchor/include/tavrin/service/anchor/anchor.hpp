#pragma once
// The anchor of a public cluster as the service holds it: built once at the start-up with the
// handles it reads and the service's other concerns it asks (as interfaces), it owns what the
// anchor keeps while the service runs: the owners of the givers' devices and the admission of the
// givers it made tokens for. Its routes, its admission of givers and its task each use a part.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/membership.hpp"
#include "tavrin/v1/models.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/ask_port.hpp"
#include "tavrin/api/step_channel.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/hub_download.hpp"

namespace tavrin::service::anchor {

// The core handles that the anchor reads.
struct AnchorHandles {
  NodeId self;
  std::filesystem::path data;                                 // the data folder
  std::shared_ptr<const membership::ClusterKey> cluster_key;  // none: this device does not hold it
  std::shared_ptr<log::ClusterLog> cluster_log;  // none: this device does not run the log
  std::shared_ptr<const network::NodeKey> key;   // signs the gossip of a giver let in
  std::shared_ptr<network::Endpoint> endpoint;   // its addresses go to a giver; none: not bound
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<network::GossipSender> sender;  // none: the gossip topic is not subscribed
  std::shared_ptr<device::StateStore> store;      // the relays; none while it is not open
  core::PlanBoard plans;
  core::Output output;
};

// What the anchor asks of the service's other concerns.
class AnchorSiblings {
 public:
  virtual ~AnchorSiblings() = default;
  // Records a member that a giver's device became here, as the members' gossip does.
  virtual void apply_member(const v1::Member& member) = 0;
  // Starts the model as the anchor does: a plan through the cluster log; what it waits for is
  // said once on the output, `last_wait` keeping what was said last.
  virtual network::Task<void> start_model(v1::RunModelRequest request, std::string& last_wait) = 0;
  // Asks the cluster's model: the answer's steps as they come.
  virtual api::AskStream ask(v1::AskRequest request) = 0;
  // Pulls a model into the device's model store (a hub file from `hub`) as one of the service's
  // own tasks: the pull's steps as they come, the last a failure when it failed. None: the model
  // store is not open.
  virtual std::optional<api::StepChannel<v1::PullModelResponse>::Stream> pull(
      v1::PullModelRequest request, store::HubSource hub) = 0;
};

using Owners = status::Named<std::map<std::string, std::string>>;

class Anchor {
 public:
  // `owners`: the owners as "owners.json" held them at the start.
  Anchor(AnchorHandles handles, std::shared_ptr<AnchorSiblings> siblings,
         std::map<std::string, std::string> owners);
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  const AnchorHandles& handles() const { return handles_; }
  AnchorSiblings& siblings() const { return *siblings_; }

  // A giver's device id to its owner, kept in "owners.json"; the planner reads it.
  const Owners& owners() const { return owners_; }
  // Remembers the owner of a giver's device and writes all owners to "owners.json"; an empty
  // owner adds nothing.
  void record_owner(const std::string& device_hex, const std::string& owner);

  // Lets in a giver's device that shows up with the token the anchor made for it; false for any
  // other device, and everywhere until the anchor's routes were made.
  network::Task<bool> admit_giver(const NodeId& device) const;
  // Where the anchor's routes leave that admission.
  void admit_with(network::AdmitStranger admit) { admit_giver_.set(std::move(admit)); }

 private:
  AnchorHandles handles_;
  std::shared_ptr<AnchorSiblings> siblings_;
  Owners owners_{"owners"};
  status::Named<network::AdmitStranger> admit_giver_{"admit giver"};
};

}  // namespace tavrin::service::anchor
