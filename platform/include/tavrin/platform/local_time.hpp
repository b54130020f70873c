#pragma once
// The computer's local time: calendar fields in the time zone the system is set to.
#include <ctime>

namespace tavrin::platform {

// The local calendar time of `moment`; all fields zero when the system cannot tell.
[[nodiscard]] std::tm local_time(std::time_t moment);
// The local calendar time now.
[[nodiscard]] std::tm local_time_now();

}  // namespace tavrin::platform
