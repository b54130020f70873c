#pragma once
// Tokens left to a person and in the cluster's reserve, in thousandths of a token, from one copy
// of the agreed state. Shown to people in whole tokens, -1 when no limit is counted.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

// The member's tokens left in thousandths; nothing when no limit applies (no policy, or a member
// who is an administrator). With a daily policy: what was given beyond what was spent beyond the
// allowance, plus what is left of today's allowance. With an earning policy: the member's share of
// what its devices earned, plus gifts, less what it spent (never below 0).
std::optional<std::uint64_t> tokens_left_milli(const Agreed& snapshot, std::string_view member,
                                               std::int64_t now_ms,
                                               const std::optional<ClusterId>& cluster);

// The thousandths left in the reserve: each device's earnings count whole when its person gives to
// the reserve and at the policy's reserve percent otherwise; less every account's spending and
// what the reserve spent, never below 0.
std::uint64_t reserve_tokens_left(const Agreed& snapshot);

// Whole tokens as people see them: thousandths divided by 1000 (remainder dropped), -1 for none.
std::int64_t tokens_shown(const std::optional<std::uint64_t>& milli);

}  // namespace tavrin::service::people
