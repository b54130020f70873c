#pragma once
// The waves of a rollout: the members in an order fixed for one version (by the SHA-256 of the
// version followed by the member's id) and taken `at_once` at a time, one wave every 30 minutes
// from the rollout's start; and the comparison of two offers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::service::rollout {

inline constexpr std::int64_t kWaveMs = 1'800'000;

// Whether this device's wave has begun at `now_ms`: never for a stopped rollout or a device that is
// not among `members` (ids as hexadecimal texts). The due time stops at the largest signed 64-bit
// value instead of overflowing.
bool rollout_turn_due(const consensus::state::Rollout& rollout,
                      const std::vector<std::string>& members, std::string_view self,
                      std::int64_t now_ms);

// Same length, and at each position the same `size` and the same four texts.
bool entry_lists_equal(const std::vector<consensus::state::File>& a,
                       const std::vector<consensus::state::File>& b);

// The same version, notes, `at_once` and files.
bool same_offer(const consensus::state::Offer& a, const consensus::state::Offer& b);

}  // namespace tavrin::service::rollout
