/*
 * Builds, signs and verifies work receipts, and finds the layer windows a plan gives a node. The
 * signature covers the encoded bytes that travel inside the signed receipt, so a reader verifies
 * exactly what it received and does not encode again. Windows are flattened into one list of
 * bounds, the form in which settling compares a receipt with its plan. The store's size limit is
 * kept here as well, under a lock the caller holds.
 */
#include "tavrin/service/ledger/receipts.hpp"

#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::ledger {

Bytes receipt_signed_text(std::span<const std::uint8_t> receipt) {
  // Signing and verifying both build their text here, so a change to the prefix or the order makes
  // receipts signed before it fail.
  Bytes text(kReceiptText.begin(), kReceiptText.end());
  text.insert(text.end(), receipt.begin(), receipt.end());
  return text;
}

v1::SignedReceipt sign_receipt(const network::NodeKey& key, const v1::WorkReceipt& receipt) {
  v1::SignedReceipt out;
  out.receipt = receipt.encode_to_bytes();
  // Signs the bytes just stored in `out`, not a second encoding, so the signature and the receipt
  // cannot drift apart.
  const auto signature = key.sign(receipt_signed_text(out.receipt));
  out.signature.assign(signature.begin(), signature.end());
  return out;
}

v1::WorkReceipt build_receipt(const NodeId& node, std::uint64_t request,
                              const ring::WorkCounts& counts,
                              const std::optional<v1::PlacementPlan>& plan,
                              std::span<const std::uint32_t> windows, std::int64_t unix_ms) {
  v1::WorkReceipt r;
  r.request = request;
  r.node.emplace().ed25519_public_key.assign(node.bytes.begin(), node.bytes.end());
  if (plan) {
    r.plan_version = plan->version;
    if (plan->model) r.model = plan->model->blake3;
  }
  r.window_bounds.assign(windows.begin(), windows.end());
  r.layer_tokens = counts.layer_tokens;
  r.standby_layer_tokens = counts.standby_layer_tokens;
  r.tokens_received = counts.tokens_received;
  r.tokens_sent = counts.tokens_sent;
  r.unix_ms = unix_ms;
  r.checks = counts.checks;
  r.failed_checks = counts.failed_checks;
  return r;
}

namespace {

std::vector<std::uint32_t> flat(const std::vector<LayerWindow>& windows) {
  std::vector<std::uint32_t> bounds;
  // The windows (0, 12) and (24, 25) become 0, 12, 24, 25. The order matters, because settling
  // compares the whole list for equality.
  for (const auto& w : windows) {
    bounds.push_back(w.begin);
    bounds.push_back(w.end);
  }
  return bounds;
}

}  // namespace

std::vector<std::uint32_t> stage_windows(const v1::PlacementPlan& plan, std::size_t index) {
  return flat(runs::stage_windows(plan, index));
}

std::vector<std::uint32_t> node_windows(const v1::PlacementPlan& plan, const NodeId& node) {
  auto part = runs::part_of_plan(plan, node);
  return part ? flat(part->windows) : std::vector<std::uint32_t>{};
}

std::expected<v1::WorkReceipt, ReceiptFault> verify_receipt(
    const v1::SignedReceipt& signed_receipt) {
  // Decoding comes first because the key to verify with is named inside the receipt. Success shows
  // that this node signed these bytes; whether the node has a place in the plan is not looked at
  // here.
  auto receipt = v1::WorkReceipt::decode(signed_receipt.receipt);
  if (!receipt) return std::unexpected(ReceiptFault::Decode);
  if (!receipt->node) return std::unexpected(ReceiptFault::Node);
  auto node = network::node_id_from_bytes(receipt->node->ed25519_public_key);
  if (!node) return std::unexpected(ReceiptFault::Node);
  // The length is tested first, so the verifier is called only with a signature of 64 bytes.
  if (signed_receipt.signature.size() != 64 ||
      !network::verify_signature(*node, receipt_signed_text(signed_receipt.receipt),
                                 signed_receipt.signature))
    return std::unexpected(ReceiptFault::Signature);
  return std::move(*receipt);
}

std::expected<std::vector<v1::WorkReceipt>, ReceiptFault> verify_receipt_list(
    std::span<const v1::SignedReceipt> receipts) {
  std::vector<v1::WorkReceipt> out;
  out.reserve(receipts.size());
  for (const auto& r : receipts) {
    auto checked = verify_receipt(r);
    // One bad receipt fails the whole list; those already decoded are dropped.
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

// Makes room before appending, so the store never ends above the limit. Equal receipts are not
// looked for: one that arrives twice takes two places.
void record_receipt(std::deque<StoredReceipt>& store, v1::SignedReceipt signed_receipt,
                    v1::WorkReceipt receipt) {
  while (store.size() >= kReceiptStoreLimit) store.pop_front();
  store.push_back(StoredReceipt{std::move(signed_receipt), std::move(receipt)});
}

}  // namespace tavrin::service::ledger
