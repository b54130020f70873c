#pragma once
// A node id: the 32 bytes of a node's Ed25519 public key, the one type every component names a node
// by.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tavrin {

// Ordered byte by byte (unsigned). The readers of its text check that the bytes are a valid
// Ed25519 public key; they live with the key code (network) and the command line.
struct NodeId {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string text() const;
  // The first 10 hexadecimal digits, for log lines.
  std::string short_text() const;
  std::span<const std::uint8_t, 32> span() const { return bytes; }

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::NodeId> {
  std::size_t operator()(const tavrin::NodeId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= 32);
    __builtin_memcpy(&h, id.bytes.data(), sizeof(h));
    return h;
  }
};
