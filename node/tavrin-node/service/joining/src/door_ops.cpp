// Opening and closing the cluster's door.
#include "tavrin/service/joining/door_ops.hpp"

#include <algorithm>
#include <limits>

#include "tavrin/service/joining/door.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::joining {

using people::Refusal;
using people::RefusalKind;

api::Answer<v1::OpenDoorResponse> open_door(const JoiningParts& parts,
                                            const v1::OpenDoorRequest& request,
                                            std::int64_t now_ms) {
  auto admin = parts.caller_is_admin();
  // No value means the token did not read; a value of false means it read and the person is no
  // administrator.
  if (!admin)
    return std::unexpected(Refusal{admin.error().message, RefusalKind::failed_precondition});
  if (!*admin)
    return std::unexpected(Refusal{"only an admin opens the door", RefusalKind::permission_denied});
  if (!parts.cluster_key)
    return std::unexpected(Refusal{
        "this computer holds no cluster key: open the door on the one that made the cluster",
        RefusalKind::failed_precondition});
  v1::OpenDoorResponse response;
  // Comes after the checks, so closing needs the same rights as opening.
  if (request.minutes == 0) {
    close_door(*parts.door_until_ms, parts.discovery.get());
    return response;
  }
  // Capped before multiplying and widened to 64 bits: 1000 minutes count as 480, which is
  // 28'800'000 ms.
  const std::int64_t span =
      static_cast<std::int64_t>(std::min(request.minutes, kMaxDoorOpenMinutes)) * 60'000;
  // Stops at the largest time instead of overflowing.
  const std::int64_t until = now_ms > std::numeric_limits<std::int64_t>::max() - span
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now_ms + span;
  // Stored before the announcement goes out, so a device that hears it finds the closing time
  // already set.
  parts.door_until_ms->store(until);
  set_door_announcement(parts.discovery.get(), parts.cluster_name());
  response.until_unix_ms = until;
  return response;
}

}  // namespace tavrin::service::joining
