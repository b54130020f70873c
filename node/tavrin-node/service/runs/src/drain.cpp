// The decisions of a part handed on while its answers run.
#include "tavrin/service/runs/drain.hpp"

#include <algorithm>

namespace tavrin::service::runs {

std::uint64_t windows_bytes(const std::vector<LayerWindow>& windows, std::uint32_t layer_count,
                            std::uint64_t file_bytes) {
  if (layer_count == 0) return 0;
  const std::uint64_t layers = std::uint64_t{layer_count} + 1;
  std::uint64_t held = 0;
  for (const auto& w : windows)
    if (w.end > w.begin)
      held += std::min<std::uint64_t>(w.end, layers) - std::min<std::uint64_t>(w.begin, layers);
  held = std::min(held, layers);
  // In 128 bits: a file past 2^57 bytes times a layer count must not wrap.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(file_bytes) * held / layers);
}

bool fits_side_by_side(std::uint64_t old_bytes, std::uint64_t new_bytes,
                       std::uint64_t new_allowance, std::uint64_t engine_overhead) {
  if (new_allowance == 0) return true;
  // The allowance is the offer with one overhead above it: the two engines, with theirs, stay
  // within the offer.
  const auto needed = static_cast<unsigned __int128>(old_bytes) + new_bytes +
                      3 * static_cast<unsigned __int128>(engine_overhead);
  return needed <= new_allowance;
}

}  // namespace tavrin::service::runs
