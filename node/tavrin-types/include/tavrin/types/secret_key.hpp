#pragma once
// The 32 secret bytes of an Ed25519 key (its seed), as they leave a key object to be written or
// sealed. Never put in a text; the holder wipes them when done.
#include <array>
#include <cstdint>
#include <span>

namespace tavrin {

struct SecretKey {
  std::array<std::uint8_t, 32> bytes{};

  std::span<const std::uint8_t, 32> span() const { return bytes; }
};

}  // namespace tavrin
