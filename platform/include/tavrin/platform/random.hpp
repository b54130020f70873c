#pragma once
// Bytes from the system's secure random source.
#include <cstdint>
#include <span>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

// Fills `out`; a failing source is an error ("the system's random source failed (<reason>)",
// kind Io), never an abort.
[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace tavrin::platform
