#pragma once
// The cluster's name and relays, and the person behind a member device, as an administrator on
// this device changes them; and who counts as that administrator.
#include <expected>
#include <memory>
#include <string>

#include "tavrin/v1/service.hpp"

#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::people {

// Renames the cluster and adds or drops one relay of this device's relay list, each as one change
// of the cluster log; nothing, or the refusal.
network::Task<std::optional<Refusal>> update_cluster(PeopleParts parts,
                                                     v1::UpdateClusterRequest request);

// Sets the role, department, reserve and group of the person behind a member device; the change
// takes the administrator's road (rights, validity, key app, presence and clock).
network::Task<std::optional<Refusal>> set_person(PeopleParts parts, v1::SetPersonRequest request);

}  // namespace tavrin::service::people
