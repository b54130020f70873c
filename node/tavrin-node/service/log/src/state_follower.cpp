// The applied-state follower of a computer.
#include "tavrin/service/log/state_follower.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/device/anchor_secret.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/telemetry/publisher.hpp"

namespace tavrin::service::log {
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

bool leads(const StateFollowerParts& parts) { return parts.raft->leads(); }

// The follower's writes of the store go to its writer, and the pass waits for them there: the
// loop goes on meanwhile, and what the pass tells afterwards is on disk. No store: nothing is kept.
network::Task<void> write_store(const StateFollowerParts& parts,
                                std::function<void(const device::StateStore&)> write) {
  if (!parts.state_store) co_return;
  auto writing = device::written_in_turn(*parts.state_store,
                                         [write = std::move(write)](const device::StateStore& s) {
                                           write(s);
                                           return Result<void>{};
                                         });
  (void)co_await std::move(writing);
}

// New members with a token that verifies enter the member set, and the store when it has no
// record of them.
network::Task<void> add_new_members(const StateFollowerParts& parts, const cs::Agreed& agreed) {
  const membership::RevokedList revoked(agreed.revoked.begin(), agreed.revoked.end());
  auto& members = *parts.members;
  std::vector<device::MemberRecord> fresh;
  for (const auto& [hex, token] : agreed.members) {
    auto id = node_of_hex(hex);
    if (!id || network::member_set_contains(members, *id)) continue;
    if (!membership::verify_membership_token(parts.cluster, *id, token, revoked)) continue;
    network::add_to_member_set(members, *id);
    device::MemberRecord record;
    record.id = *id;
    record.membership_token = token;
    fresh.push_back(std::move(record));
  }
  if (fresh.empty()) co_return;
  // Looked for on the writer, after the writes handed to it before (gossip's among them).
  auto writing = write_store(parts, [fresh](const device::StateStore& store) {
    auto loaded = device::load_members(store);
    const auto stored = loaded ? std::move(*loaded) : std::vector<device::MemberRecord>{};
    for (const auto& record : fresh)
      if (std::ranges::none_of(stored, [&](const auto& r) { return r.id == record.id; }))
        (void)device::save_member(store, record);
  });
  co_await std::move(writing);
  for (const auto& record : fresh) parts.events->send(status::event::Joined{record.id});
}

// The cluster's name and relays into the store, when the state has a name and they differ.
network::Task<void> follow_name_and_relays(const StateFollowerParts& parts,
                                           const cs::Agreed& agreed, FollowerMemory& memory) {
  if (agreed.name.empty()) co_return;
  const bool name_differs = std::exchange(memory.name, agreed.name) != agreed.name;
  bool relays_differ = false;
  if (parts.state_store) {
    if (auto stored = device::read_relays(*parts.state_store))
      relays_differ = *stored != agreed.relays;
  }
  if (!name_differs && !relays_differ) co_return;
  auto writing = write_store(parts, [name_differs, relays_differ, name = agreed.name,
                                     relays = agreed.relays](const device::StateStore& store) {
    if (name_differs) (void)device::save_cluster_name(store, name);
    if (relays_differ) (void)device::save_relays(store, relays);
  });
  co_await std::move(writing);
  parts.events->send(status::event::ClusterChanged{});
}

// Removed members leave the member set, the store and the views. A device that another path took
// out of the member set already (this computer's own removal) still leaves the views.
network::Task<void> drop_removed_members(const StateFollowerParts& parts,
                                         const cs::Agreed& agreed) {
  std::vector<NodeId> dropped;
  for (const auto& hex : agreed.removed) {
    auto id = node_of_hex(hex);
    if (!id || *id == parts.id) continue;
    bool changed = network::member_set_remove(*parts.members, *id);
    changed = parts.devices->with([&](auto& devices) { return devices.erase(*id) > 0; }) || changed;
    changed =
        parts.telemetry->with([&](auto& telemetry) { return telemetry.erase(*id) > 0; }) || changed;
    if (changed) dropped.push_back(*id);
  }
  if (dropped.empty()) co_return;
  auto writing = write_store(parts, [dropped](const device::StateStore& store) {
    for (const auto& id : dropped) (void)device::remove_member(store, id);
  });
  co_await std::move(writing);
  for (const auto& id : dropped) parts.events->send(status::event::Removed{id});
}

// A removal that a key app approved reaches the log without the Raft step that RemoveMember takes
// after writing its own change: the leader takes every removed member still in the Raft group out
// of it (a removal that runs on this computer takes that step itself). A step that fails is tried
// again on the next pass.
network::Task<void> drop_removed_raft_nodes(const StateFollowerParts& parts,
                                            const cs::Agreed& agreed) {
  auto raft = parts.raft;
  for (const auto& hex : agreed.removed) {
    auto id = node_of_hex(hex);
    if (!id || *id == parts.id || raft->stopped()) continue;
    if (!raft->holds(*id)) continue;
    if (parts.removing->with([&](const std::set<NodeId>& s) { return s.contains(*id); })) continue;
    auto removal = raft->remove(*id);
    (void)co_await std::move(removal);
  }
}

class NodeFollowerRaft final : public FollowerRaft {
 public:
  NodeFollowerRaft(std::shared_ptr<consensus::transport::RaftInstance> raft,
                   std::shared_ptr<ClusterLog> log)
      : raft_(std::move(raft)), log_(std::move(log)) {}
  bool leads() const override { return log_->is_leader(); }
  bool stopped() const override { return raft_->stopped(); }
  bool holds(const NodeId& member) const override {
    return raft_->status().membership.membership.nodes.contains(
        consensus::transport::raft_id_of(member));
  }
  network::Task<std::optional<std::string>> remove(const NodeId& member) override {
    return consensus::transport::remove_node(raft_, member);
  }

 private:
  std::shared_ptr<consensus::transport::RaftInstance> raft_;
  std::shared_ptr<ClusterLog> log_;
};

}  // namespace

std::shared_ptr<FollowerRaft> follower_raft(
    std::shared_ptr<consensus::transport::RaftInstance> raft, std::shared_ptr<ClusterLog> log) {
  return std::make_shared<NodeFollowerRaft>(std::move(raft), std::move(log));
}

std::optional<cs::Group> person_group(const cs::Agreed& agreed, const std::string& person) {
  auto p = agreed.people.find(person);
  if (p == agreed.people.end() || p->second.group.empty()) return std::nullopt;
  auto g = agreed.groups.find(p->second.group);
  if (g == agreed.groups.end()) return std::nullopt;
  return g->second;
}

network::Task<void> follow_state_pass(StateFollowerParts parts, cs::Agreed agreed,
                                      FollowerMemory& memory) {
  // The budget of this device's person's group, or its own.
  const auto group = person_group(agreed, parts.id.text());
  telemetry::effective_budget(*parts.budget, *parts.announce, parts.data, group ? &*group : nullptr,
                              parts.to_person);
  // An anchor heads the pool's rings (with its secret made first).
  if (parts.holds_cluster_key && agreed.anchors.contains(parts.id.text())) {
    (void)device::anchor_secret(parts.data);
    if (parts.head_pool_rings) co_await parts.head_pool_rings(agreed);
  }
  co_await add_new_members(parts, agreed);
  co_await follow_name_and_relays(parts, agreed, memory);
  // The main plan, when it is newer than the one held.
  std::optional<v1::PlacementPlan> main_plan;
  if (agreed.plan) main_plan = decode_plan(*agreed.plan);
  if (main_plan && parts.publish_plan(*main_plan))
    parts.events->send(status::event::Plan{*main_plan});
  // The leader tells the devices without the log: the main plan, then each extra ring's.
  if (main_plan && leads(parts)) co_await parts.gossip_plan(*main_plan);
  for (const auto& [ring, bytes] : agreed.rings) {
    auto plan = decode_plan(bytes);
    if (plan && leads(parts)) co_await parts.gossip_plan(std::move(*plan));
  }
  // Out of the member set first, so that this computer refuses a removed member's connections at
  // once: the Raft step below can take a while, and a removed voter that still reaches the leader
  // meanwhile can unseat it with its elections and stall that very step.
  co_await drop_removed_members(parts, agreed);
  if (leads(parts)) co_await drop_removed_raft_nodes(parts, agreed);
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

network::Task<void> follow_applied_state(StateFollowerSource source,
                                         std::chrono::milliseconds poll) {
  std::optional<consensus::store::AgreedReceiver> receiver;
  FollowerMemory memory;
  {
    auto parts = source.parts();
    if (!parts || !parts->store) co_return;
    receiver.emplace(parts->store->store.subscribe());
    memory.name = parts->cluster_name;
  }
  for (bool first = true;; first = false) {
    if (!first) {
      while (!receiver->has_changed()) {
        co_await agreed_change_or(*receiver, poll);
        if (source.gone()) co_return;
      }
    }
    auto parts = source.parts();
    if (!parts) co_return;
    cs::Agreed agreed = *receiver->take();
    co_await follow_state_pass(std::move(*parts), std::move(agreed), memory);
  }
}

bool in_raft_membership(const consensus::transport::RaftInstance& raft) {
  const auto status = raft.status();
  const auto& membership = status.membership.membership;
  return membership.nodes.contains(raft.id()) || membership.voters().contains(raft.id());
}

}  // namespace tavrin::service::log
