// The administrator test of this device.
#include "tavrin/service/people/authorize.hpp"

#include <algorithm>

#include "tavrin/common/encoding.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

// Tells whether this device has an administrator's rights. The agreed state decides wherever there
// is one, whatever the membership token says; otherwise the token's Admin right counts, and a
// token that fails verification is an error, not a plain no.
Result<bool> authorize_caller(const PeopleParts& parts) {
  const auto& device = parts.device;
  if (auto agreed = parts.log.agreed())
    return people::is_admin(*agreed, to_hex(device.id().bytes), device.cluster());
  auto facts = membership::verify_membership_token(device.cluster(), device.id(), parts.token, {});
  if (!facts) return std::unexpected(facts.error());
  return std::ranges::find(facts->rights, membership::MemberRight::Admin) != facts->rights.end();
}

}  // namespace tavrin::service::people
