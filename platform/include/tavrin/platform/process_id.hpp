#pragma once
// This process's id as the operating system numbers it.
#include <cstdint>

namespace tavrin::platform {

[[nodiscard]] std::uint32_t current_process_id();

}  // namespace tavrin::platform
