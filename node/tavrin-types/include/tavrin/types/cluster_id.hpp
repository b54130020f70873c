#pragma once
// A cluster id: the 32 bytes of the cluster key's Ed25519 public key, which names the cluster and
// checks its signatures.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin {

// The makers of a cluster id (the cluster key, the reader of its bytes in membership) check that
// the bytes are a valid Ed25519 public key.
struct ClusterId {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string text() const;
  // "ClusterId(" and the first 10 hexadecimal digits, for log lines.
  std::string debug_text() const;
  std::span<const std::uint8_t, 32> span() const { return bytes; }

  friend auto operator<=>(const ClusterId&, const ClusterId&) = default;
  friend bool operator==(const ClusterId&, const ClusterId&) = default;
};

}  // namespace tavrin
