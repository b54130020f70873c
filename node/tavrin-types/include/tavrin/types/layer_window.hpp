#pragma once
// A layer window: the half-open range of a model's layer indexes that one engine holds. Layer N of
// an N-layer model is the output head, so a window that ends at N + 1 holds the head, and one
// that begins at 0 takes tokens (the embedding).
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin {

struct LayerWindow {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;     // one past the last layer
  std::string text() const;  // "0:40"
  friend bool operator==(const LayerWindow&, const LayerWindow&) = default;
};

// The one reader of "begin:end" (white space around either number is allowed, and a leading "+").
// It does not compare the two numbers: the callers that need a non-empty window check it. Fails
// with
// "<text> is not a window such as 0:40" or "<part> is not a layer".
[[nodiscard]] Result<LayerWindow> parse_layer_window(std::string_view text);

}  // namespace tavrin
