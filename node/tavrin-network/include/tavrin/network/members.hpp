#pragma once
// The member set and the wrapper that keeps non-members away from a protocol handler.
#include <functional>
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

// Asked about a connection from a node that is not a member yet, by the id that the connection
// proved: whether it may be let in now (it is then in the member set).
using AdmitStranger = std::function<Task<bool>(const NodeId& id)>;

// Closes a connection from a non-member with 403 before the inner handler sees it, unless
// `admit` lets it in first.
class MembersOnly : public ProtocolHandler {
 public:
  MembersOnly(std::shared_ptr<ProtocolHandler> inner, std::shared_ptr<MemberSet> members,
              AdmitStranger admit = {})
      : inner_(std::move(inner)), members_(std::move(members)), admit_(std::move(admit)) {}

  Task<Result<void>> accept(Connection connection) override;
  Task<void> shutdown() override;
  std::string debug() const override;

 private:
  std::shared_ptr<ProtocolHandler> inner_;
  std::shared_ptr<MemberSet> members_;
  AdmitStranger admit_;
};

}  // namespace tavrin::network
