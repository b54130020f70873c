// Rights lookups over the agreed state, and the apply's services of this component.
#include "rights.hpp"

#include <algorithm>
#include <limits>

#include <tavrin/membership/token.hpp>

#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/log/describe.hpp"

namespace tavrin::service::log {

namespace cs = consensus::state;

namespace detail {

// Answers who is an administrator and what the reserve holds, from the agreed state and the
// cluster key, and bundles the services that the apply calls. The token lookup here is handed to
// the role lookup as a service, both for this component's own questions and for the apply. Its
// empty result means that the key did not parse or the token did not verify, which differs from
// false, a good token without the right.
std::optional<bool> token_admin(const cs::PublicKey& cluster_key, const cs::PublicKey& device, const cs::Bytes& token,
                                const std::set<std::string>& revoked) {
  auto cluster = membership::parse_cluster_id(cluster_key);
  if (!cluster) return std::nullopt;
  membership::RevokedList list(revoked.begin(), revoked.end());
  auto m = membership::verify_membership_token(*cluster, std::span<const std::uint8_t, 32>(device), token, list);
  if (!m) return std::nullopt;
  return std::find(m->rights.begin(), m->rights.end(), membership::MemberRight::Admin) != m->rights.end();
}

bool is_admin(const cs::Agreed& state, const std::string& id, const std::optional<cs::PublicKey>& cluster_key) {
  static const cs::ApplyServices tokens = [] {
    cs::ApplyServices s;
    s.membership_token = token_admin;
    return s;
  }();
  // Membership is asked first, so a person record of someone outside the member set gives no
  // rights.
  return state.members.contains(id) && cs::lookup_person(state, id, cluster_key, tokens).role == cs::Role::Admin;
}

bool leaves_no_admin(const cs::Agreed& state, const std::string& id, const std::optional<cs::PublicKey>& cluster_key) {
  // Taking away someone who is not an administrator cannot lower the number of administrators.
  if (!is_admin(state, id, cluster_key)) return false;
  for (const auto& [other, token] : state.members)
    if (other != id && is_admin(state, other, cluster_key)) return false;
  return true;
}

std::uint64_t reserve_tokens_left(const cs::Agreed& state) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Without a policy the share is 0, so only devices marked for the reserve add to it.
  const std::uint64_t percent = state.policy ? std::min<std::uint64_t>(state.policy->reserve_percent, 100) : 0;
  std::uint64_t sum = 0;
  // Stops at the largest value instead of wrapping to a small sum.
  auto add = [&](std::uint64_t v) { sum = v > kMax - sum ? kMax : sum + v; };
  for (const auto& [id, earned] : state.ledger.earned) {
    auto p = state.people.find(id);
    if (p != state.people.end() && p->second.reserve) add(earned.tokens_milli);
    else add(static_cast<std::uint64_t>((static_cast<unsigned __int128>(earned.tokens_milli) * percent) / 100));
  }
  // Spending comes off after all earnings are in, and stops at 0 so that overspending cannot wrap
  // into a huge reserve.
  for (const auto& [id, account] : state.accounts) sum = sum > account.spent_milli ? sum - account.spent_milli : 0;
  return sum > state.reserve_spent_milli ? sum - state.reserve_spent_milli : 0;
}

}  // namespace detail

cs::ApplyServices log_apply_services() {
  cs::ApplyServices s;
  s.membership_token = detail::token_admin;
  s.validate_change = [](const cs::Agreed& state, const cs::Change& change, const std::optional<cs::PublicKey>& key) {
    return validate_change(state, change, key);
  };
  s.describe_change = [](const cs::Change& change) { return describe_change(change); };
  return s;
}

}  // namespace tavrin::service::log
