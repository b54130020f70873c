// The rollout's waves and the comparison of offers.
#include "tavrin/service/rollout/turn.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tavrin::service::rollout {

namespace {

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

// The version comes first in the hash, so a new version shuffles the members anew. Every device
// that hashes the same texts gets the same order without asking another.
Digest order_digest(std::string_view version, std::string_view id) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(version.data()),
                            version.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

// since + wave × 30 minutes, kept at the largest signed 64-bit value when it would pass it.
std::int64_t due_ms(std::int64_t since, std::uint64_t wave) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // The product of a 64-bit wave and the wave length can pass 64 bits, so it is formed in 128.
  const __int128 offset = static_cast<__int128>(wave) * kWaveMs;
  if (offset >= kMost) return kMost;
  const __int128 due = static_cast<__int128>(since) + offset;
  // Here the offset is below the largest value and not negative, so the sum can only leave the
  // 64-bit range at the top.
  return due >= kMost ? kMost : static_cast<std::int64_t>(due);
}

}  // namespace

bool rollout_turn_due(const consensus::state::Rollout& rollout,
                      const std::vector<std::string>& members, std::string_view self,
                      std::int64_t now_ms) {
  if (rollout.stopped) return false;
  // The views point into `members`, which outlives this list. Pairs sort by digest first and by id
  // on a tie, so the order in which the members were given does not matter.
  std::vector<std::pair<Digest, std::string_view>> order;
  order.reserve(members.size());
  for (const auto& id : members) order.emplace_back(order_digest(rollout.offer.version, id), id);
  std::ranges::sort(order);
  auto it = std::ranges::find_if(order, [&](const auto& entry) { return entry.second == self; });
  if (it == order.end()) return false;
  const auto position = static_cast<std::uint64_t>(it - order.begin());
  // An `at_once` of 0 counts as 1, which avoids a division by zero. With `at_once` 2, position 5
  // falls in wave 2 and is due 3,600,000 ms after the start; wave 0 is due at the start itself.
  const std::uint64_t wave = position / std::max<std::uint64_t>(rollout.offer.at_once, 1);
  return now_ms >= due_ms(rollout.since_ms, wave);
}

// Order matters: the same files listed in another order are a different offer.
bool entry_lists_equal(const std::vector<consensus::state::File>& a,
                       const std::vector<consensus::state::File>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.size != y.size || x.target != y.target || x.name != y.name || x.sha256 != y.sha256 ||
        x.signature != y.signature)
      return false;
  }
  return true;
}

// The update pass removes the offer file once this holds against the running rollout. A difference
// in one field, even only the notes, makes it submit the offer again.
bool same_offer(const consensus::state::Offer& a, const consensus::state::Offer& b) {
  return a.version == b.version && a.notes == b.notes && a.at_once == b.at_once &&
         entry_lists_equal(a.files, b.files);
}

}  // namespace tavrin::service::rollout
