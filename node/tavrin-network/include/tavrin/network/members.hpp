#pragma once
// The member set and the wrapper that keeps non-members away from a protocol handler.
#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

#include "tavrin/network/router.hpp"

namespace tavrin::network {

inline constexpr std::uint64_t kCloseNotMember = 403;
inline constexpr std::string_view kNotMemberReason = "not a member of this cluster";

// The node ids counted as members right now; shared by reference, guarded by the lock "members".
class MemberSet {
 public:
  MemberSet() = default;
  explicit MemberSet(const std::vector<NodeId>& ids);

  std::vector<NodeId> list() const;
  bool add(const NodeId& id);
  bool remove(const NodeId& id);
  bool contains(const NodeId& id) const;

 private:
  mutable std::shared_mutex lock_;  // "members"
  std::set<NodeId> ids_;
};

std::vector<NodeId> list_member_set(const MemberSet& set);
bool add_to_member_set(MemberSet& set, const NodeId& id);
bool member_set_remove(MemberSet& set, const NodeId& id);
bool member_set_contains(const MemberSet& set, const NodeId& id);

// Closes a connection from a non-member with 403 before the inner handler sees it.
class MembersOnly : public ProtocolHandler {
 public:
  MembersOnly(std::shared_ptr<ProtocolHandler> inner, std::shared_ptr<MemberSet> members)
      : inner_(std::move(inner)), members_(std::move(members)) {}

  Task<Result<void>> accept(Connection connection) override;
  Task<void> shutdown() override;
  std::string debug() const override;

 private:
  std::shared_ptr<ProtocolHandler> inner_;
  std::shared_ptr<MemberSet> members_;
};

}  // namespace tavrin::network
