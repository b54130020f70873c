#pragma once
// An Ed25519 public key in its 32-byte form, where the key names no one thing: the signer of a
// command of the cluster log (a member, the cluster key or a person's key) or a key a person holds.
// A node's key is a NodeId and the cluster's a ClusterId.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin {

struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string text() const;
  std::span<const std::uint8_t, 32> span() const { return bytes; }

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

}  // namespace tavrin
