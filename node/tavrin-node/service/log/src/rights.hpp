#pragma once
// The rights lookups that the change check needs, over a copy of the agreed state: the membership
// token decides the role of a member without a person record.
#include <cstdint>
#include <optional>
#include <string>

#include <tavrin/consensus/state/agreed.hpp>
#include <tavrin/consensus/state/apply.hpp>
#include <tavrin/consensus/state/signing.hpp>

namespace tavrin::service::log::detail {

// Whether `token` verifies for `device` under the cluster key without a revoked block: nothing
// when it does not, else whether it carries the administrator right.
std::optional<bool> token_admin(const consensus::state::PublicKey& cluster_key, const consensus::state::PublicKey& device,
                                const consensus::state::Bytes& token, const std::set<std::string>& revoked);

bool is_admin(const consensus::state::Agreed& state, const std::string& id,
              const std::optional<consensus::state::PublicKey>& cluster_key);
// True when `id` is an administrator now and no other member is.
bool leaves_no_admin(const consensus::state::Agreed& state, const std::string& id,
                     const std::optional<consensus::state::PublicKey>& cluster_key);
// Thousandths of a token left in the reserve.
std::uint64_t reserve_tokens_left(const consensus::state::Agreed& state);

}  // namespace tavrin::service::log::detail
