// Removing a member: the checks, the signed change, and the Raft group.
#include "tavrin/service/people/remove_member.hpp"

#include <algorithm>
#include <utility>

#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/authorize.hpp"
#include "tavrin/service/people/ids.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

constexpr int kRaftStepAttempts = 3;
// How often, 50 ms apart, a removal looks for its change in the applied state before it ends: 10 s.
constexpr int kAppliedLooks = 200;

// A state that does not allow the removal now: the default answer of its refusals.
Refusal removal_refusal(std::string text, RefusalKind kind = RefusalKind::failed_precondition) {
  return Refusal{std::move(text), kind};
}

// The member's record in this device's state store: none when there is no record.
Result<std::optional<device::MemberRecord>> stored_member(const device::StateStore& store,
                                                          const NodeId& id) {
  auto members = device::load_members(store);
  if (!members) return std::unexpected(members.error());
  auto it = std::ranges::find(*members, id, &device::MemberRecord::id);
  if (it == members->end()) return std::optional<device::MemberRecord>{};
  return std::optional<device::MemberRecord>{std::move(*it)};
}

// The revocation ids of the member's token in hexadecimal; none when the token does not verify.
std::vector<std::string> revocation_ids_of(const ClusterId& cluster,
                                           const device::MemberRecord& member) {
  std::vector<std::string> ids;
  auto token = membership::verify_membership_token(cluster, member.id, member.membership_token, {});
  if (!token) return ids;
  for (const auto& r : token->revocation_ids) ids.push_back(bytes_to_hex(r));
  return ids;
}

// Keeps the member in the removal set while it lives, so that the Raft upkeep does not add it back.
class Removing {
 public:
  Removing(std::shared_ptr<status::Named<std::set<NodeId>>> removing, const NodeId& id)
      : removing_(std::move(removing)), id_(id) {
    removing_->with([&](std::set<NodeId>& s) { s.insert(id_); });
  }
  ~Removing() {
    removing_->with([&](std::set<NodeId>& s) { s.erase(id_); });
  }
  Removing(const Removing&) = delete;
  Removing& operator=(const Removing&) = delete;

 private:
  std::shared_ptr<status::Named<std::set<NodeId>>> removing_;
  NodeId id_;
};

// Whether the agreed state as the log last applied it lists the member.
bool listed(const core::LogAccess& log, const std::string& hex) {
  auto applied = log.applied();
  return applied && applied->members.contains(hex);
}

}  // namespace

network::Task<std::optional<Refusal>> remove_member(PeopleParts parts,
                                                    v1::RemoveMemberRequest request) {
  // 1. A member id: 32 bytes of a valid public key.
  const bool id_bytes = request.member && request.member->ed25519_public_key.size() == 32;
  const std::string hex =
      id_bytes ? bytes_to_hex(request.member->ed25519_public_key) : std::string();
  if (!id_bytes || !parse_public_key_hex(hex))
    co_return Refusal{"not a member id", RefusalKind::invalid_argument};
  NodeId member;
  std::ranges::copy(request.member->ed25519_public_key, member.bytes.begin());
  // 2-5. The caller's right, someone confirmed at this computer, not this device, a computer.
  auto admin = authorize_caller(parts);
  if (!admin) co_return removal_refusal(std::move(admin.error().message));
  if (!*admin)
    co_return removal_refusal("only an admin removes members", RefusalKind::permission_denied);
  if (parts.log.runs_raft())
    if (auto refused = log::presence_check(parts.device.data()))
      co_return removal_refusal(std::move(*refused));
  if (member == parts.device.id()) co_return removal_refusal("a device cannot remove itself");
  if (!parts.log.runs_raft() || !parts.raft)
    co_return removal_refusal("only a computer of the cluster removes members");
  // 6. The last administrator stays.
  const ClusterId cluster = parts.device.cluster();
  const cs::Agreed snapshot = *parts.log.agreed();
  if (leaves_no_admin(snapshot, hex, cluster))
    co_return removal_refusal("a cluster keeps one administrator at least: make another one first");
  // 7-8. The stored record and the revocation ids of its token.
  if (!parts.store) co_return removal_refusal("the state store is not open");
  auto record = stored_member(*parts.store, member);
  if (!record) co_return removal_refusal(record.error().message);
  if (!*record) co_return removal_refusal("no such member", RefusalKind::not_found);
  std::vector<std::string> revocation_ids = revocation_ids_of(cluster, **record);
  // 9-12. The signed change first, then the Raft group: the members' Raft servers take another
  // device out of the group only once the agreed state no longer lists it, and so no member can
  // drop another from the group without an administrator's signed change. A removal that stopped
  // between the two finds the member gone from the state when repeated and finishes the Raft step.
  // With a key app enrolled the change waits for its approval; the leader takes the member out of
  // the Raft group once the approved change is applied.
  cs::Change change = cs::change::RemoveMember{hex, std::move(revocation_ids)};
  if (listed(parts.log, hex))
    if (auto waiting = queue_unless_without_key(parts, snapshot, change, log::now_unix_ms()))
      co_return refusal_of(std::move(*waiting));
  Removing removing(parts.removing, member);
  if (listed(parts.log, hex))
    if (auto refused = co_await parts.log.submit_change(std::move(change)))
      co_return removal_refusal(std::move(*refused));
  // The leader's follower takes the removed member out of the Raft group as well once it applied
  // the change, and the Raft library makes one membership change at a time: a step that lost that
  // race is tried again, and one that finds the member gone from the group is done.
  auto raft = parts.raft;
  for (int attempt = 1;; ++attempt) {
    auto removal = raft->remove(member);
    auto refused = co_await std::move(removal);
    if (!refused || !raft->holds(member)) break;
    if (attempt == kRaftStepAttempts) co_return removal_refusal(std::move(*refused));
    co_await network::sleep_for(std::chrono::seconds(1));
  }
  // The device is gone: this device takes no more connections from it and forgets its record.
  // The state follower adds back every member that the applied state lists, so the member leaves
  // the set once this computer applied its removal; before that, a `members` right after the answer
  // would still show it. The change is committed, so applying it is a moment's work.
  for (int look = 0; look < kAppliedLooks && listed(parts.log, hex); ++look)
    co_await network::sleep_for(std::chrono::milliseconds(50));
  parts.peers.members()->remove(member);
  (void)device::remove_member(*parts.store, member);
  co_return std::nullopt;
}

namespace {

class NodeRaftGroup final : public RaftGroup {
 public:
  explicit NodeRaftGroup(std::shared_ptr<consensus::transport::RaftInstance> raft)
      : raft_(std::move(raft)) {}
  network::Task<std::optional<std::string>> remove(const NodeId& member) override {
    return consensus::transport::remove_node(raft_, member);
  }
  bool holds(const NodeId& member) const override {
    return raft_->status().membership.membership.nodes.contains(
        consensus::transport::raft_id_of(member));
  }

 private:
  std::shared_ptr<consensus::transport::RaftInstance> raft_;
};

}  // namespace

std::shared_ptr<RaftGroup> raft_group(std::shared_ptr<consensus::transport::RaftInstance> raft) {
  if (!raft) return nullptr;
  return std::make_shared<NodeRaftGroup>(std::move(raft));
}

}  // namespace tavrin::service::people
