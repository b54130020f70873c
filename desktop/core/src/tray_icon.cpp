// The tray icon's drawing: 4 x 4 samples a pixel, every step in 32-bit floating point.
#include "tavrin/desktop/core/tray_icon.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::desktop::core {
namespace {

// Draws the tray icon as a disc that fills clockwise with the busy share, cut by a diagonal gap,
// with a gold dot at the upper right; paused, it is a plain grey disc with the gap. Each pixel
// gathers 16 weighted samples, whose mean colour and total weight become its colour and its
// opacity.
struct Rgb {
  float r, g, b;
};
constexpr Rgb kGrey{148.0f, 156.0f, 169.0f};
constexpr Rgb kBlue{136.0f, 147.0f, 250.0f};
constexpr Rgb kGold{242.0f, 193.0f, 86.0f};

// Rounded halves away from zero, then held to 0..255.
std::uint8_t channel(float v) {
  const float r = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

TrayIconPixels render_tray_icon(float busy, bool paused) {
  TrayIconPixels out{};
  // NaN holds as 0.04 here: std::clamp keeps it, so it is caught first.
  const float b = std::isnan(busy) ? 0.04f : std::clamp(busy, 0.04f, 1.0f);
  constexpr float kDotX = 20.223253f, kDotY = -20.223253f;
  for (int r = 0; r < kTrayIconSide; ++r) {
    for (int i = 0; i < kTrayIconSide; ++i) {
      float w = 0, sr = 0, sg = 0, sb = 0;
      auto count = [&](const Rgb& c, float weight) {
        w += weight;
        sr += c.r * weight;
        sg += c.g * weight;
        sb += c.b * weight;
      };
      for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) {
          // Samples lie at 0.125, 0.375, 0.625 and 0.875 of a pixel. The drawing is centred on 0,
          // and 32 pixels span 74 units, from -37 to 37.
          const float y =
              ((static_cast<float>(j) + 0.5f) * 0.25f + static_cast<float>(r)) * 2.3125f - 37.0f;
          const float x =
              ((static_cast<float>(k) + 0.5f) * 0.25f + static_cast<float>(i)) * 2.3125f - 37.0f;
          const float dx = x - kDotX, dy = y - kDotY;
          const float d = std::sqrt(dx * dx + dy * dy);
          const float g = std::sqrt(x * x + y * y);
          const bool in_gap = std::fabs((x + y) * 0.70710677f) < 2.6f;
          if (paused) {
            if (!in_gap && g < 36.0f) count(kGrey, 0.9f);
            continue;
          }
          if (d < 5.0f) {
            count(kGold, 1.0f);
            continue;
          }
          // The ring between 5.0 and 6.9 around the dot stays empty, which sets it off from the
          // disc.
          if (g >= 36.0f || in_gap || d < 6.9f) continue;
          // The angle starts at the top and runs clockwise: a point to the right gives t = 0.25,
          // one to the left -0.25, which becomes 0.75.
          const float a = std::atan2(x, -y);
          float t = a / 6.2831855f;
          t -= std::trunc(t);
          if (t < 0) t += 1.0f;
          if (b >= t)
            count(kBlue, 1.0f);
          else
            count(kGrey, 0.55f);
        }
      }
      // An untouched pixel keeps its zeros, and the division by w is avoided. Sixteen grey samples
      // of 0.55 give w = 8.8 and an opacity of 140.
      if (w > 0) {
        auto* p = &out[static_cast<std::size_t>((r * kTrayIconSide + i) * 4)];
        p[0] = channel(sr / w);
        p[1] = channel(sg / w);
        p[2] = channel(sb / w);
        p[3] = channel(w * 0.0625f * 255.0f);
      }
    }
  }
  return out;
}

}  // namespace tavrin::desktop::core
