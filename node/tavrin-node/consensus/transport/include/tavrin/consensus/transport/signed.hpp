#pragma once
// Signing a change at the present time: the signed body carries the time of signing.
#include <chrono>
#include <cstdint>

#include "tavrin/consensus/state/signing.hpp"

namespace tavrin::consensus::transport {

// The system clock in Unix milliseconds: 0 before 1970, at most the largest signed 64-bit number.
std::int64_t signing_time_ms(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The change signed with `key` as the n-th change of the cluster, at the present time.
consensus::state::Command sign_change_now(const consensus::state::SigningKey& key, std::uint64_t n,
                                          const consensus::state::Change& change);

}  // namespace tavrin::consensus::transport
