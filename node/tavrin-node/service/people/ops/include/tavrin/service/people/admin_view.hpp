#pragma once
// What an administrator's phone shows of the cluster: one JSON object built from a copy of the
// agreed state (people and their tokens, approval methods, keys, the office network, the rollout,
// open requests for tokens, today's usage). Every object's keys are in ascending byte order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::people {

// The view of `snapshot` at `now_ms`, with the open requests (newest first) and the number of
// changes that wait for a key app.
nlohmann::ordered_json build_admin_view(const consensus::state::Agreed& snapshot,
                                        std::int64_t now_ms,
                                        const std::optional<ClusterId>& cluster,
                                        const std::vector<Request>& open_requests,
                                        std::size_t waiting);

// The same over the people's parts: the open requests (trimmed as they are read) and the key-app
// queue.
nlohmann::ordered_json admin_view(const PeopleParts& parts,
                                  const consensus::state::Agreed& snapshot, std::int64_t now_ms);

// The number of changes waiting for a key app on this computer.
std::size_t changes_waiting(const ApprovalQueue& waiting);

}  // namespace tavrin::service::people
