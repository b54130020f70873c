#include "tavrin/consensus/transport/signed.hpp"

#include <limits>

namespace tavrin::consensus::transport {

std::int64_t signing_time_ms(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) return 0;
  // Whole milliseconds, the rest dropped; nanoseconds in 64 bits cannot reach the upper bound.
  return static_cast<std::int64_t>(ns / 1'000'000);
}

consensus::state::Command sign_change_now(const consensus::state::SigningKey& key, std::uint64_t n,
                                          const consensus::state::Change& change) {
  return consensus::state::sign_change(key, n, change, signing_time_ms());
}

}  // namespace tavrin::consensus::transport
