// People and rights lookups over one copy of the agreed state, with this node's membership token
// check.
#include "tavrin/service/people/rights.hpp"

#include <algorithm>
#include <string>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

// Gives three answers: no value when the token does not verify for this device under this cluster
// key with these revocations, false when it verifies without the Admin right, and true when it
// carries that right. Keep the first two apart, since an invalid token is not the same as an
// ordinary member's token.
std::optional<bool> token_carries_admin(const ClusterId& cluster_key, const NodeId& device,
                                        const cs::Bytes& token,
                                        const std::set<std::string>& revoked) {
  const membership::RevokedList revoked_list(revoked.begin(), revoked.end());
  auto m = membership::verify_membership_token(cluster_key, device, token, revoked_list);
  if (!m) return std::nullopt;
  return std::ranges::find(m->rights, membership::MemberRight::Admin) != m->rights.end();
}

namespace {

// The table is built on the first call and then shared. The language makes that first
// initialisation safe between threads.
const cs::ApplyServices& services() {
  static const cs::ApplyServices s = membership_services();
  return s;
}

}  // namespace

// The state code learns of membership tokens only through this function pointer, so every call
// into it that depends on a role must be handed these services.
cs::ApplyServices membership_services() {
  cs::ApplyServices s;
  s.membership_token = &token_carries_admin;
  return s;
}

Person lookup_person(const Agreed& state, std::string_view id,
                     const std::optional<ClusterId>& cluster) {
  return cs::lookup_person(state, std::string(id), cluster, services());
}

bool is_admin(const Agreed& state, std::string_view id, const std::optional<ClusterId>& cluster) {
  // Membership is tested as well as the role, because a person record can say Admin for an id that
  // is no member. Such an id keeps its role in lookup_person but has no administrator's rights
  // here.
  return state.members.contains(std::string(id)) &&
         lookup_person(state, id, cluster).role == Role::Admin;
}

bool leaves_no_admin(const Agreed& state, std::string_view id,
                     const std::optional<ClusterId>& cluster) {
  // An id that is no administrator takes none away, so the answer is false even in a cluster that
  // has no administrator at all.
  if (!is_admin(state, id, cluster)) return false;
  for (const auto& [other, token] : state.members) {
    // The id itself is skipped, so one other administrator among the members is enough to answer
    // false.
    if (other == id) continue;
    if (is_admin(state, other, cluster)) return false;
  }
  return true;
}

bool within_daily_tokens(const Agreed& state, const Change& change, std::int64_t now_ms,
                         const std::optional<ClusterId>& cluster) {
  return cs::is_routine_change(state, change, now_ms, cluster, services());
}

ApprovalSource check_approver(const Agreed& state, std::string_view approver, const Change& change,
                              std::int64_t until_ms, std::span<const std::uint8_t> signature,
                              std::int64_t now_ms, const std::optional<ClusterId>& cluster) {
  const cs::Bytes sig(signature.begin(), signature.end());
  switch (cs::check_approver(state, std::string(approver), change, until_ms, sig, now_ms, cluster,
                             services())) {
    case cs::Approval::Key: return ApprovalSource::KeyApp;
    case cs::Approval::Phone: return ApprovalSource::AdminDevice;
    case cs::Approval::Refused: return ApprovalSource::Refused;
  }
  // Reached only by a value outside the three named cases, which then counts as a refusal.
  return ApprovalSource::Refused;
}

bool verify_approval(std::string_view approver, const Change& change, std::int64_t until_ms,
                     std::span<const std::uint8_t> signature) {
  // Unlike check_approver, this looks at no state and no clock: it tells only whether this key
  // signed this change with this end time. A malformed key or a signature that is not 64 bytes
  // long ends it before any text is built.
  if (!parse_public_key_hex(approver) || signature.size() != 64) return false;
  const cs::Bytes text = cs::approval_text(change, until_ms);
  // The approval text starts with the prefix, and the verifier takes prefix and body as separate
  // arguments, so the prefix is cut off here.
  const auto body = std::span<const std::uint8_t>(text).subspan(cs::kApprovalPrefix.size());
  return cs::verify_signed_text(approver, cs::kApprovalPrefix, body, signature);
}

}  // namespace tavrin::service::people
