#pragma once
// This process's id as the operating system numbers it: unique among the processes running now.
#include <cstdint>

namespace tavrin::platform {

[[nodiscard]] std::uint32_t this_process_id();

}  // namespace tavrin::platform
