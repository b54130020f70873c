// The applied-state follower of a computer, and the plan forms it gossips.
#include "tavrin/service/node/state_follower.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/device/anchor_secret.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/gossip/plans.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/node/pool_rings.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/telemetry/publisher.hpp"

namespace tavrin::service::node {
namespace cs = consensus::state;

namespace {

// A node id from its hexadecimal text: 32 bytes that form a valid public key, else none.
std::optional<NodeId> node_of_hex(const std::string& text) {
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auto id = network::node_id_from_bytes(*bytes);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<v1::PlacementPlan> decode_plan(const Bytes& bytes) {
  auto plan = v1::PlacementPlan::decode(bytes);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

bool leads(const NodeService& service) { return service.log.consensus->cluster_log->is_leader(); }

// New members with a token that verifies enter the member set, and the store when it has no
// record of them.
void add_new_members(NodeService& service, const cs::Agreed& agreed) {
  const membership::RevokedList revoked(agreed.revoked.begin(), agreed.revoked.end());
  auto& members = *service.peers.members;
  std::optional<std::vector<device::MemberRecord>> stored;  // read once, when first needed
  for (const auto& [hex, token] : agreed.members) {
    auto id = node_of_hex(hex);
    if (!id || network::member_set_contains(members, *id)) continue;
    if (!membership::verify_membership_token(service.identity.cluster.cluster_id, *id, token,
                                             revoked))
      continue;
    network::add_to_member_set(members, *id);
    if (auto& store = service.stores.store) {
      if (!stored) {
        auto loaded = device::load_members(*store);
        stored = loaded ? std::move(*loaded) : std::vector<device::MemberRecord>{};
      }
      const bool known = std::ranges::any_of(*stored, [&](const auto& r) { return r.id == *id; });
      if (!known) {
        device::MemberRecord record;
        record.id = *id;
        record.membership_token = token;
        (void)device::save_member(*store, record);
      }
    }
    service.events.send(event::Joined{*id});
  }
}

// The cluster's name and relays into the store, when the state has a name and they differ.
void follow_name_and_relays(NodeService& service, const cs::Agreed& agreed,
                            FollowerMemory& memory) {
  if (agreed.name.empty()) return;
  const bool name_differs = std::exchange(memory.name, agreed.name) != agreed.name;
  bool relays_differ = false;
  if (service.stores.store) {
    if (auto stored = device::read_relays(*service.stores.store))
      relays_differ = *stored != agreed.relays;
    if (name_differs) (void)device::save_cluster_name(*service.stores.store, agreed.name);
    if (relays_differ) (void)device::save_relays(*service.stores.store, agreed.relays);
  }
  if (name_differs || relays_differ) service.events.send(event::ClusterChanged{});
}

// Removed members leave the member set, the store and the views. A device that another path took
// out of the member set already (this computer's own removal) still leaves the views.
void drop_removed_members(NodeService& service, const cs::Agreed& agreed) {
  for (const auto& hex : agreed.removed) {
    auto id = node_of_hex(hex);
    if (!id || *id == service.id()) continue;
    bool changed = network::member_set_remove(*service.peers.members, *id);
    changed = service.status.devices.with([&](auto& devices) { return devices.erase(*id) > 0; }) ||
              changed;
    changed =
        service.status.telemetry.with([&](auto& telemetry) { return telemetry.erase(*id) > 0; }) ||
        changed;
    if (!changed) continue;
    if (service.stores.store) (void)device::remove_member(*service.stores.store, *id);
    service.events.send(event::Removed{*id});
  }
}

// A removal that a key app approved reaches the log without the Raft step that RemoveMember takes
// after writing its own change: the leader takes every removed member still in the Raft group out
// of it (a removal that runs on this computer takes that step itself). A step that fails is tried
// again on the next pass.
network::Task<void> drop_removed_raft_nodes(std::shared_ptr<NodeService> service,
                                            const cs::Agreed& agreed) {
  auto raft = service->log.consensus->raft;
  for (const auto& hex : agreed.removed) {
    auto id = node_of_hex(hex);
    if (!id || *id == service->id() || raft->stopped()) continue;
    if (!raft->status().membership.membership.nodes.contains(consensus::transport::raft_id_of(*id)))
      continue;
    if (service->log.removing.with([&](const std::set<NodeId>& s) { return s.contains(*id); }))
      continue;
    auto removal = consensus::transport::remove_node(raft, *id);
    (void)co_await std::move(removal);
  }
}

}  // namespace

std::optional<cs::Group> person_group(const cs::Agreed& agreed, const std::string& person) {
  auto p = agreed.people.find(person);
  if (p == agreed.people.end() || p->second.group.empty()) return std::nullopt;
  auto g = agreed.groups.find(p->second.group);
  if (g == agreed.groups.end()) return std::nullopt;
  return g->second;
}

network::Task<void> follow_state_pass(std::shared_ptr<NodeService> service, cs::Agreed agreed,
                                      FollowerMemory& memory) {
  // The budget of this device's person's group, or its own.
  const auto group = person_group(agreed, service->id().text());
  telemetry::effective_budget(service->device.budget, service->announce, service->device.data,
                              group ? &*group : nullptr);
  // An anchor heads the pool's rings (with its secret made first).
  const std::string self = service->id().text();
  if (service->identity.cluster_key && agreed.anchors.contains(self)) {
    (void)device::anchor_secret(service->device.data);
    auto heading = pool_ring_pass(service, agreed, service->id());
    co_await std::move(heading);
  }
  add_new_members(*service, agreed);
  follow_name_and_relays(*service, agreed, memory);
  // The main plan, when it is newer than the one held.
  std::optional<v1::PlacementPlan> main_plan;
  if (agreed.plan) main_plan = decode_plan(*agreed.plan);
  if (main_plan && service->plans.publish_plan(*main_plan))
    service->events.send(event::Plan{*main_plan});
  // The leader tells the devices without the log: the main plan, then each extra ring's.
  if (main_plan && leads(*service)) co_await gossip_cluster_plan(service, *main_plan);
  for (const auto& [ring, bytes] : agreed.rings) {
    auto plan = decode_plan(bytes);
    if (plan && leads(*service)) co_await gossip_cluster_plan(service, std::move(*plan));
  }
  // Out of the member set first, so that this computer refuses a removed member's connections at
  // once: the Raft step below can take a while, and a removed voter that still reaches the leader
  // meanwhile can unseat it with its elections and stall that very step.
  drop_removed_members(*service, agreed);
  if (leads(*service)) co_await drop_removed_raft_nodes(service, agreed);
}

network::Task<void> agreed_change_or(const consensus::store::AgreedReceiver& receiver,
                                     std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, limit);
  // Asked for before the look, so that a publication between the two still wakes the wait.
  const std::uint64_t notice = receiver.on_next_change(
      [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  if (!receiver.has_changed()) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  receiver.drop_notice(notice);
}

network::Task<void> follow_applied_state(std::weak_ptr<NodeService> weak,
                                         std::chrono::milliseconds poll) {
  std::optional<consensus::store::AgreedReceiver> receiver;
  FollowerMemory memory;
  {
    auto service = weak.lock();
    if (!service || !service->log.consensus) co_return;
    receiver.emplace(service->log.consensus->store->store.subscribe());
    memory.name = service->identity.cluster.cluster_name;
  }
  for (bool first = true;; first = false) {
    if (!first) {
      while (!receiver->has_changed()) {
        co_await agreed_change_or(*receiver, poll);
        if (weak.expired()) co_return;
      }
    }
    auto service = weak.lock();
    if (!service) co_return;
    cs::Agreed agreed = *receiver->take();
    co_await follow_state_pass(std::move(service), std::move(agreed), memory);
  }
}

bool in_raft_membership(const consensus::transport::RaftInstance& raft) {
  const auto status = raft.status();
  const auto& membership = status.membership.membership;
  return membership.nodes.contains(raft.id()) || membership.voters().contains(raft.id());
}

network::Task<void> gossip_cluster_plan(std::shared_ptr<NodeService> service,
                                        v1::PlacementPlan plan) {
  auto sender = service->peers.sender;
  if (!sender) co_return;
  v1::GossipPayload payload;
  const bool anchored =
      service->log.consensus && !service->log.consensus->cluster_log->agreed()->anchors.empty();
  if (anchored && service->identity.cluster_key)
    payload.set_cluster_plan(gossip::sign_cluster_plan(*service->identity.cluster_key, plan));
  else
    payload.set_plan(std::move(plan));
  co_await gossip::broadcast_gossip(*sender, service->identity.key, payload);
}

}  // namespace tavrin::service::node
