#pragma once
// A part that this device hands on while answers still run on it: the old ring keeps those answers
// until they end, within a bound, while the new part starts beside it. Two engines side by side
// need the memory of both; where the owner's offer holds only one, the old part's answers get a
// short bound and the new engine starts once the old one has gone. The decisions take the sizes
// from the caller.
#include <chrono>
#include <cstdint>
#include <vector>

#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::runs {

// How long a part handed on keeps its running answers when the new part runs beside it; past it,
// they end with their error as on a lost stage.
inline constexpr std::chrono::seconds kDrainLimit{60};
// ... and when the new part waits for its memory: a question waits about this long for the new
// ring, well within the wait of a question for its head.
inline constexpr std::chrono::seconds kShortDrainLimit{10};

// The bytes of the model file that an engine with these windows holds: their share of the file's
// layers (the output layer, numbered `layer_count`, counts as one). 0 for a model without layers.
std::uint64_t windows_bytes(const std::vector<LayerWindow>& windows, std::uint32_t layer_count,
                            std::uint64_t file_bytes);

// Whether an engine of `old_bytes` may go on beside a new one of `new_bytes`: both, with the
// overhead of an engine each, within the owner's offer (the new engine's allowance is that offer
// with one engine's overhead above it). An allowance of 0 (nothing offered) admits both.
bool fits_side_by_side(std::uint64_t old_bytes, std::uint64_t new_bytes,
                       std::uint64_t new_allowance, std::uint64_t engine_overhead);

}  // namespace tavrin::service::runs
