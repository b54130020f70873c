// Applying verified gossip to the service's views, the address book, the store and the members.
// The store's writes wait their turn on its writer: a sync of the disk never holds up the receiver.
#include "tavrin/service/gossip/apply.hpp"

#include <algorithm>
#include <type_traits>

#include "tavrin/network/identity.hpp"
#include "tavrin/service/gossip/addresses.hpp"
#include "tavrin/service/ledger/receipts.hpp"

namespace tavrin::service::gossip {

namespace {

Bytes id_bytes(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

void apply_telemetry(const GossipParts& parts, const NodeId& sender, const v1::Telemetry& record) {
  parts.status->telemetry.with(
      [&](auto& telemetry) { telemetry.insert_or_assign(sender, record); });
  parts.events->send(status::event::Telemetry{sender, record});
}

void apply_device(const GossipParts& parts, const NodeId& sender, const v1::DeviceInfo& device) {
  auto direct = socket_addrs_of(device.direct_addresses);
  parts.lookup->set(member_node_addr(sender, direct, device.relay_url, parts.relays));
  device::write_in_turn(
      *parts.store, [drops = parts.drops, sender, device, direct](const device::StateStore& store) {
        if (!device::find_member_record(store, sender, device, direct))
          drops->add(DropCause::StoreWrite);
      });
  parts.status->devices.with([&](auto& devices) { devices.insert_or_assign(sender, device); });
  parts.events->send(status::event::Device{sender, device});
}

// A member only ever adds receipts of its own work: each must verify and name the sender.
void apply_receipts(const GossipParts& parts, const NodeId& sender, const v1::ReceiptBatch& batch) {
  if (!parts.record_receipt) return;
  for (const auto& signed_receipt : batch.receipts) {
    auto receipt = ledger::verify_receipt(signed_receipt);
    if (!receipt || !receipt->node ||
        !std::ranges::equal(receipt->node->ed25519_public_key, sender.bytes))
      continue;
    parts.record_receipt(signed_receipt, std::move(*receipt));
  }
}

}  // namespace

void apply_gossip(const GossipParts& parts, const VerifiedGossip& message) {
  const auto& p = message.payload;
  if (const auto* telemetry = p.telemetry()) {
    apply_telemetry(parts, message.sender, *telemetry);
  } else if (const auto* device = p.device()) {
    apply_device(parts, message.sender, *device);
  } else if (p.has_leave()) {
    // The sender stays a member and keeps its entries in the views.
    parts.events->send(status::event::Left{message.sender});
  } else if (const auto* member = p.member()) {
    // Any member may pass on another's record: its membership token decides.
    apply_member(parts, *member);
  } else if (const auto* plan = p.plan()) {
    if (take_gossiped_plan(parts.plans, *plan)) parts.events->send(status::event::Plan{*plan});
  } else if (const auto* cluster_plan = p.cluster_plan()) {
    if (take_cluster_plan(parts.plans, parts.cluster_id, *cluster_plan))
      if (auto taken = parts.plans.current())
        parts.events->send(status::event::Plan{std::move(*taken)});
  } else if (const auto* receipts = p.receipts()) {
    apply_receipts(parts, message.sender, *receipts);
  }
}

void apply_member(const GossipParts& parts, const v1::Member& member) {
  // 1. The id.
  if (!member.id) {
    parts.drops->add(DropCause::MemberId);
    return;
  }
  auto id = network::node_id_from_bytes(member.id->ed25519_public_key);
  if (!id) {
    parts.drops->add(DropCause::MemberId);
    return;
  }
  // 2-4. Never a removed device; the token verifies against the cluster id and the revocations.
  {
    auto agreed = parts.agreed ? parts.agreed() : std::nullopt;
    if (!agreed) agreed.emplace();
    if (agreed->removed.contains(id->text())) {
      parts.drops->add(DropCause::MemberRemoved);
      return;
    }
    const membership::RevokedList revoked(agreed->revoked.begin(), agreed->revoked.end());
    if (!membership::verify_membership_token(parts.cluster_id, *id, member.membership_token,
                                             revoked)) {
      parts.drops->add(DropCause::MemberToken);
      return;
    }
  }
  // 5. Its address.
  auto direct = socket_addrs_of(member.direct_addresses);
  parts.lookup->set(member_node_addr(
      *id, direct, member.device ? member.device->relay_url : std::string(), parts.relays));
  // 6. Its stored record, written in its turn; a failed write leaves the views to be updated still.
  device::MemberRecord record;
  record.id = *id;
  if (member.device) record.device = *member.device;
  record.membership_token = member.membership_token;
  record.joined_unix_ms = member.joined_unix_ms;
  record.direct_addresses = direct;
  device::write_in_turn(*parts.store,
                        [drops = parts.drops, record](const device::StateStore& store) {
                          if (!device::save_member(store, record))
                            drops->add(DropCause::StoreWrite);
                        });
  // 7. Its description, unless one is held already (its own Device messages replace it).
  if (member.device && !member.device->name.empty())
    parts.status->devices.with([&](auto& devices) { devices.try_emplace(*id, *member.device); });
  // 8. The member set; a new member is a Joined event and a gossip peer.
  if (network::add_to_member_set(*parts.members, *id)) {
    parts.events->send(status::event::Joined{*id});
    if (parts.sender) parts.sender->join_peers({*id});
  }
}

v1::DeviceInfo device_of(const status::StatusPart& status, const NodeId& id) {
  auto held = status.devices.with([&](const auto& devices) -> std::optional<v1::DeviceInfo> {
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  });
  if (held) return std::move(*held);
  v1::DeviceInfo empty;
  empty.id.emplace().ed25519_public_key = id_bytes(id);
  return empty;
}

}  // namespace tavrin::service::gossip
