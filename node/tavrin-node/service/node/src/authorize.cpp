// The administrator test of this device.
#include "tavrin/service/node/authorize.hpp"

#include <algorithm>

#include "tavrin/common/encoding.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::node {

Result<bool> authorize_caller(const NodeService& service) {
  const auto& cluster = service.identity.cluster;
  if (service.runs_raft())
    return people::is_admin(service.log.consensus->agreed(), to_hex(service.id().bytes),
                            cluster.cluster_id);
  auto facts =
      membership::verify_membership_token(cluster.cluster_id, service.id(), cluster.token, {});
  if (!facts) return std::unexpected(facts.error());
  return std::ranges::find(facts->rights, membership::MemberRight::Admin) != facts->rights.end();
}

}  // namespace tavrin::service::node
