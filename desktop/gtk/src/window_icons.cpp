// The window's pictures, as generated/window_icons.c holds them.
#include "window_icons.hpp"

#include <cstddef>
#include <vector>

extern "C" {
// The layout must match the C side field for field; the linker compares only names.
struct tavrin_window_icon {
  int side;
  const unsigned char* png;
  const unsigned long long* size;
};
extern const struct tavrin_window_icon tavrin_window_icons[];
extern const int tavrin_window_icon_count;
}

namespace tavrin::desktop::gtk {

std::span<const WindowIcon> window_icons() {
  // Built on the first call and kept until exit, so the returned span stays valid. The PNG bytes
  // are not copied.
  static const std::vector<WindowIcon> icons = [] {
    std::vector<WindowIcon> out;
    for (int i = 0; i < tavrin_window_icon_count; ++i) {
      const auto& icon = tavrin_window_icons[i];
      out.push_back(WindowIcon{icon.side, {icon.png, static_cast<std::size_t>(*icon.size)}});
    }
    return out;
  }();
  return icons;
}

}  // namespace tavrin::desktop::gtk
