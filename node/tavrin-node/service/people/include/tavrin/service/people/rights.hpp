#pragma once
// Who may do what: small pure lookups over one copy of the agreed state, shared by the change
// submission, the approval paths, the views and the snapshot. None fails: an unknown id, a key
// that does not read or a token that does not verify gives the weaker answer.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/service/people/ids.hpp"

namespace tavrin::service::people {

using consensus::state::Agreed;
using consensus::state::Change;
using consensus::state::Person;
using consensus::state::Role;

// The state machine's services with the membership token check of this node filled in: a token
// counts when it was issued under the cluster key to that device and none of its revocation ids is
// revoked; its rights then tell whether it carries "admin".
consensus::state::ApplyServices membership_services();
// That check alone: nothing when `token` does not verify for `device` under `cluster_key` or one of
// its revocation ids is revoked, else whether it carries "admin".
std::optional<bool> token_carries_admin(const ClusterId& cluster_key, const NodeId& device,
                                        const consensus::state::Bytes& token,
                                        const std::set<std::string>& revoked);

// The person behind an id: the person record when there is one (member or not); else for a member
// whose token verifies with the "admin" right, an administrator; else a plain user.
Person lookup_person(const Agreed& state, std::string_view id,
                     const std::optional<ClusterId>& cluster);
// The state machine's lookup of the same name (found by argument-dependent lookup) checks no token:
// with a std::string id an unqualified call is ambiguous rather than silently the weaker one.
inline Person lookup_person(const Agreed& state, const std::string& id,
                            const std::optional<ClusterId>& cluster) {
  return lookup_person(state, std::string_view(id), cluster);
}

// A member whose person is an administrator. A person record alone does not make a non-member one.
bool is_admin(const Agreed& state, std::string_view id, const std::optional<ClusterId>& cluster);

// True when `id` is an administrator now and no other member is.
bool leaves_no_admin(const Agreed& state, std::string_view id,
                     const std::optional<ClusterId>& cluster);

// An everyday change, which the computer's own lock may confirm without a key app: a new name,
// measuring all, a person's change that keeps their role, gifts within today's allowance of the
// approval methods, closing the office API.
bool within_daily_tokens(const Agreed& state, const Change& change, std::int64_t now_ms,
                         const std::optional<ClusterId>& cluster);

enum class ApprovalSource : std::uint8_t {
  KeyApp,       // an enrolled key app signed the approval
  AdminDevice,  // an administrator's own device key signed it, as the phone method allows
  Refused,
};

// Whether an approval of `change` that holds until `until_ms` is good at `now_ms`: an enrolled key
// wins over an administrator's device; the approval must end no earlier than now and at most ten
// minutes later.
ApprovalSource check_approver(const Agreed& state, std::string_view approver, const Change& change,
                              std::int64_t until_ms, std::span<const std::uint8_t> signature,
                              std::int64_t now_ms, const std::optional<ClusterId>& cluster);

// A 64-byte Ed25519 signature by the approver's key over the approval text of the change.
bool verify_approval(std::string_view approver, const Change& change, std::int64_t until_ms,
                     std::span<const std::uint8_t> signature);

}  // namespace tavrin::service::people
