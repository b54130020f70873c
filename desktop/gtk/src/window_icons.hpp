#pragma once
// The app's icon for its windows: the hicolor theme's PNG files of each size, which the build draws
// from the icon's SVG (desktop/icons) and builds into the program.
#include <span>

namespace tavrin::desktop::gtk {

struct WindowIcon {
  int side = 0;
  std::span<const unsigned char> png;
};

// Smallest first.
std::span<const WindowIcon> window_icons();

}  // namespace tavrin::desktop::gtk
