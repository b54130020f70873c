#pragma once
// Opening and closing the cluster's door from the control API, on the device that holds the
// cluster key: while it is open, nearby devices of no cluster hear it and may knock for a ticket.
#include "tavrin/v1/service.hpp"

#include "tavrin/api/error.hpp"
#include "tavrin/service/joining/parts.hpp"

namespace tavrin::service::joining {

inline constexpr std::uint32_t kMaxDoorOpenMinutes = 480;

// 0 minutes closes the door; otherwise it is open for min(minutes, 480) from `now_ms` and announced
// under the cluster's name. A new opening replaces the old time.
api::Answer<v1::OpenDoorResponse> open_door(const JoiningParts& parts,
                                            const v1::OpenDoorRequest& request,
                                            std::int64_t now_ms);

}  // namespace tavrin::service::joining
