#pragma once
// The administrator test of this device, asked by every operation that only an administrator may
// call: on a computer, whether the agreed state has this device as a member whose person is an
// administrator; on a device without the cluster log, whether its own membership token carries the
// admin right.
#include "tavrin/common/error.hpp"
#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::people {

// False for a device that is no administrator; an error only when the device's own token does not
// read.
[[nodiscard]] Result<bool> authorize_caller(const PeopleParts& parts);

}  // namespace tavrin::service::people
