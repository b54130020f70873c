#pragma once
// Taking a device out of the cluster: an administrator on one of the cluster's computers removes
// another member from the agreed state and from the Raft group that keeps the cluster log.
#include <optional>

#include "tavrin/v1/service.hpp"

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::people {

// Nothing when the member is out of the cluster and of the Raft group; else the refusal.
network::Task<std::optional<Refusal>> remove_member(PeopleParts parts,
                                                    v1::RemoveMemberRequest request);

}  // namespace tavrin::service::people
