#pragma once
// The tray's image: a disc split by a diagonal gap, its busy arc in blue, and a gold dot at the
// upper right while sharing runs; grey without the dot while it is paused.
#include <array>
#include <cstdint>

namespace tavrin::desktop::core {

inline constexpr int kTrayIconSide = 32;
// 32 x 32 pixels, RGBA, rows from the top.
using TrayIconPixels = std::array<std::uint8_t, kTrayIconSide * kTrayIconSide * 4>;

TrayIconPixels render_tray_icon(float busy, bool paused);

}  // namespace tavrin::desktop::core
