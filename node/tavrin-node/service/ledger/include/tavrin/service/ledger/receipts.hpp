#pragma once
// Work receipts: what a node did for one finished request, signed with its node key, and the
// node's store of recent receipts (its own and those the members gossiped).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/receipts.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/work.hpp"

namespace tavrin::service::ledger {

inline constexpr std::string_view kReceiptText = "tavrin receipt v1";

// "tavrin receipt v1" directly followed by the receipt's bytes.
Bytes receipt_signed_text(std::span<const std::uint8_t> receipt);

// The receipt's encoding with the node key's signature of its signed text.
v1::SignedReceipt sign_receipt(const network::NodeKey& key, const v1::WorkReceipt& receipt);

// The receipt of this node's share of a finished request: the plan's version and model hash (0
// and empty without a plan) and this node's windows in it, flattened (begin, end, ...).
v1::WorkReceipt build_receipt(const NodeId& node, std::uint64_t request,
                              const ring::WorkCounts& counts,
                              const std::optional<v1::PlacementPlan>& plan,
                              std::span<const std::uint32_t> windows, std::int64_t unix_ms);

// The window bounds the plan gives the node of stage `index`: its own window, or with the output
// head (N, N + 1) appended on the head of a plan whose edge is 0; (0, N + 1) for the one stage of
// such a plan. N is the model's layer count (0 without a model).
std::vector<std::uint32_t> stage_windows(const v1::PlacementPlan& plan, std::size_t index);

// The windows a node runs in the plan: those of its first stage, or for a replica those of the
// first stage with the replica's window; empty when the node has no place in the plan.
std::vector<std::uint32_t> node_windows(const v1::PlacementPlan& plan, const NodeId& node);

enum class ReceiptFault {
  Decode,     // the receipt's bytes do not decode
  Node,       // no node, not 32 bytes, or not a public key
  Signature,  // not 64 bytes, or it does not verify with the node's key
};

// The decoded receipt when the key of the node it names signed it.
std::expected<v1::WorkReceipt, ReceiptFault> verify_receipt(
    const v1::SignedReceipt& signed_receipt);

// Every receipt decoded, in order, or the fault of the first that fails (the rest are not read).
std::expected<std::vector<v1::WorkReceipt>, ReceiptFault> verify_receipt_list(
    std::span<const v1::SignedReceipt> receipts);

// A receipt as the store keeps it: as signed, and decoded.
struct StoredReceipt {
  v1::SignedReceipt signed_receipt;
  v1::WorkReceipt receipt;
};
inline constexpr std::size_t kReceiptStoreLimit = 10'000;

// Appends to the store (the caller holds its lock), first pushing out the oldest entry when it
// holds `kReceiptStoreLimit` already.
void record_receipt(std::deque<StoredReceipt>& store, v1::SignedReceipt signed_receipt,
                    v1::WorkReceipt receipt);

}  // namespace tavrin::service::ledger
