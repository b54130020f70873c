#pragma once
// The exact bytes that the system's signatures over wire messages cover. A signer signs these
// bytes built from what it sends; a checker rebuilds them from what it received (never from a
// re-encoding) and verifies before it decodes.
#include <cstdint>
#include <span>
#include <string_view>

#include "tavrin/common/encoding.hpp"

namespace tavrin::protocol {

// A work receipt: "tavrin receipt v1" (17 bytes, no separator), then the encoded receipt.
inline constexpr std::string_view kReceiptSignedPrefix = "tavrin receipt v1";
tavrin::Bytes receipt_signed_bytes(std::span<const std::uint8_t> receipt);

// A gossip message: "tavrin/v1/gossip" (16 bytes), unix_ms as a little-endian 64-bit integer, then
// the encoded payload exactly as carried in the envelope.
inline constexpr std::string_view kGossipSignedPrefix = "tavrin/v1/gossip";
tavrin::Bytes gossip_signed_bytes(std::int64_t unix_ms, std::span<const std::uint8_t> payload);

// A plan signed by the cluster key: "tavrin-cluster-plan-v1\n", then the encoded plan.
inline constexpr std::string_view kClusterPlanSignedPrefix = "tavrin-cluster-plan-v1\n";
tavrin::Bytes cluster_plan_signed_bytes(std::span<const std::uint8_t> plan);

}  // namespace tavrin::protocol
