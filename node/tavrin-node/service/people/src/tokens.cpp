// Tokens left to a person and in the cluster's reserve, counted in thousandths.
#include "tavrin/service/people/tokens.hpp"

#include <limits>
#include <string>

#include "tavrin/common/time.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

using Wide = __int128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sums are made in signed 128 bits and brought back only here, so an overdrawn balance becomes 0
// instead of wrapping to a huge number.
std::uint64_t clamp_u64(Wide v) {
  if (v < 0) return 0;
  if (v > static_cast<Wide>(kMax)) return kMax;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// No value means no limit: either no policy is set or the member is an administrator. It does not
// mean zero.
std::optional<std::uint64_t> tokens_left_milli(const Agreed& snapshot, std::string_view member,
                                               std::int64_t now_ms,
                                               const std::optional<ClusterId>& cluster) {
  if (!snapshot.policy) return std::nullopt;
  const std::string id(member);
  if (snapshot.members.contains(id) &&
      people::lookup_person(snapshot, id, cluster).role == Role::Admin)
    return std::nullopt;
  // A member without an account entry is counted with a default account.
  cs::Account account;
  if (auto it = snapshot.accounts.find(id); it != snapshot.accounts.end()) account = it->second;
  const cs::Policy& policy = *snapshot.policy;
  if (!policy.earn) {
    // Gifts and the daily allowance are floored at zero separately, so overspending one does not
    // eat into the other. With 3000 given, 1000 beyond, an allowance of 5000 and 2000 spent today,
    // 2000 + 3000 = 5000 are left.
    Wide left = std::max<Wide>(0, static_cast<Wide>(account.given_milli) - account.beyond_milli);
    if (auto allowance = cs::daily_limit_milli(snapshot, id)) {
      // The amount spent today belongs to the account's recorded day. On another day it is stale,
      // and the whole allowance counts again.
      if (account.day == day_number(now_ms))
        left += std::max<Wide>(0, static_cast<Wide>(*allowance) - account.spent_today_milli);
      else
        left += *allowance;
    }
    return clamp_u64(left);
  }
  std::uint64_t earned = 0;
  if (auto it = snapshot.ledger.earned.find(id); it != snapshot.ledger.earned.end())
    earned = it->second.tokens_milli;
  // A percentage above 100 leaves the member no share, and the check keeps the subtraction from
  // going below zero.
  const Wide share = policy.reserve_percent > 100 ? 0 : 100 - policy.reserve_percent;
  // Multiplying before dividing keeps the fraction. With 10000 earned, a reserve of 30 percent,
  // 500 given and 2000 spent, 7000 + 500 - 2000 = 5500 are left.
  return clamp_u64(static_cast<Wide>(earned) * share / 100 + account.given_milli -
                   static_cast<Wide>(account.spent_milli));
}

std::uint64_t reserve_tokens_left(const Agreed& snapshot) {
  const Wide percent = snapshot.policy ? std::min<Wide>(snapshot.policy->reserve_percent, 100) : 0;
  Wide reserve = 0;
  for (const auto& [id, earned] : snapshot.ledger.earned) {
    auto person = snapshot.people.find(id);
    const bool whole = person != snapshot.people.end() && person->second.reserve;
    // A person marked as reserve adds all earnings, others only the policy's percentage, rounded
    // down for each person. At 30 percent, 4000 from a reserve person and 10000 from another make
    // 4000 + 3000 = 7000.
    reserve += whole ? static_cast<Wide>(earned.tokens_milli)
                     : static_cast<Wide>(earned.tokens_milli) * percent / 100;
  }
  for (const auto& [id, account] : snapshot.accounts) reserve -= account.spent_milli;
  reserve -= snapshot.reserve_spent_milli;
  // The balance may be negative after the subtractions, so it is clamped once, at the end.
  return clamp_u64(reserve);
}

// Shows -1 for no limit and otherwise whole tokens, rounded down: 1999 thousandths show as 1.
// After the division even the largest value fits the signed type.
std::int64_t tokens_shown(const std::optional<std::uint64_t>& milli) {
  if (!milli) return -1;
  return static_cast<std::int64_t>(*milli / 1000);
}

}  // namespace tavrin::service::people
