#pragma once
// What a verified gossip message changes on this device: the members' latest telemetry and
// descriptions, the address book, the members table of the state store, the member set, and the
// events the service sends. Messages are applied one at a time by the receiver task; a Member
// message is also applied by the join handler for the device it let in.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/membership.hpp"
#include "tavrin/v1/receipts.hpp"

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/gossip/drops.hpp"
#include "tavrin/service/gossip/plans.hpp"
#include "tavrin/service/gossip/signed.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/views.hpp"

namespace tavrin::service::gossip {

// The parts of the service that gossip reads and changes; the service builds it from its own.
struct GossipParts {
  std::shared_ptr<network::MemberSet> members;
  std::shared_ptr<network::AddressBook> lookup;
  std::shared_ptr<device::StateStore> store;
  // A copy of the agreed cluster state; none on a device that does not keep the cluster log.
  std::function<std::optional<consensus::state::Agreed>()> agreed;
  ClusterId cluster_id;                // verifies membership tokens
  std::vector<network::Relay> relays;  // the cluster's relays, for members that name none
  std::shared_ptr<status::EventChannel> events;
  std::shared_ptr<status::StatusPart> status;
  std::shared_ptr<status::Announce> announce;
  // The topic's sending half: new members become gossip peers too. Null until subscribed.
  std::shared_ptr<network::GossipSender> sender;
  std::shared_ptr<GossipDrops> drops = std::make_shared<GossipDrops>();
  // The plan this device follows, for Plan and ClusterPlan messages.
  PlanGossipParts plans;
  // Keeps a work receipt that verified and came from the node that did the work (none: dropped).
  std::function<void(v1::SignedReceipt, v1::WorkReceipt)> record_receipt;
};

// Applies one verified message by its kind; never fails (a failed check drops it silently).
void apply_gossip(const GossipParts& parts, const VerifiedGossip& message);

// Lets a member in from its record when its id is a key, it was not removed and its membership
// token verifies: its address, its stored record, its description (only when none is held) and
// the member set; a device that was not a member yet gives a Joined event.
void apply_member(const GossipParts& parts, const v1::Member& member);

// The description held for a member, or an empty one with only its id.
v1::DeviceInfo device_of(const status::StatusPart& status, const NodeId& id);

}  // namespace tavrin::service::gossip
