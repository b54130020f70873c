/*
 * Groups stored receipts by request into the entries of a ledger batch, and checks that an entry
 * holds together. Building runs each entry through the same check that settling uses, so an entry
 * that fails it never enters a batch. Once a batch is written, its requests are read back out of
 * it, and their receipts leave the store along with those past the age limit. A separate choice
 * decides from the members' descriptions whether a batch goes out signed, unsigned or not yet.
 */
#include "tavrin/service/ledger/batch.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tavrin::service::ledger {

namespace {

// The static empty value lets a reference be returned even for a receipt without a node.
const Bytes& node_bytes(const v1::WorkReceipt& r) {
  static const Bytes kNone;
  return r.node ? r.node->ed25519_public_key : kNone;
}

Bytes id_of(const protocol::Optional<v1::NodeId>& node) {
  return node ? node->ed25519_public_key : Bytes{};
}

}  // namespace

std::optional<CheckedEntry> check_ledger_entry(const v1::LedgerEntry& entry) {
  auto receipts = verify_receipt_list(entry.receipts);
  if (!receipts) return std::nullopt;
  auto standby = verify_receipt_list(entry.standby);
  if (!standby) return std::nullopt;
  // Must come before `front()` is read; an entry with standby receipts alone is refused here too.
  if (receipts->empty()) return std::nullopt;
  const auto request = receipts->front().request;
  const auto version = receipts->front().plan_version;
  auto same = [&](const v1::WorkReceipt& r) {
    return r.request == request && r.plan_version == version;
  };
  if (!std::ranges::all_of(*receipts, same) || !std::ranges::all_of(*standby, same))
    return std::nullopt;
  // A node may stand only once among the ring's receipts, or settling would credit it twice for
  // one request.
  for (std::size_t i = 0; i < receipts->size(); ++i)
    for (std::size_t j = i + 1; j < receipts->size(); ++j)
      if (node_bytes((*receipts)[i]) == node_bytes((*receipts)[j])) return std::nullopt;
  if (receipts->size() >= 2) {
    // The receipts must be in ring order. With three, 0's sent count must equal 1's received, 1's
    // sent 2's received, and the modulo closes the ring from 2 back to 0.
    for (std::size_t i = 0; i < receipts->size(); ++i) {
      const auto& a = (*receipts)[i];
      const auto& b = (*receipts)[(i + 1) % receipts->size()];
      if (a.model != b.model || a.tokens_sent != b.tokens_received) return std::nullopt;
    }
  }
  return CheckedEntry{std::move(*receipts), std::move(*standby)};
}

v1::LedgerBatch build_ledger_batch(const v1::PlacementPlan& plan,
                                   std::span<const StoredReceipt> receipts) {
  std::vector<Bytes> stage_nodes;
  for (const auto& stage : plan.stages) stage_nodes.push_back(id_of(stage.node));
  std::vector<Bytes> replica_nodes;
  for (const auto& replica : plan.replicas) replica_nodes.push_back(id_of(replica.node));
  // Sorting brings equal ids together for `unique`, so a node listed as a replica twice gives one
  // standby receipt.
  std::ranges::sort(replica_nodes);
  replica_nodes.erase(std::unique(replica_nodes.begin(), replica_nodes.end()), replica_nodes.end());

  std::map<std::uint64_t, std::vector<const StoredReceipt*>> groups;  // by request, ascending
  for (const auto& r : receipts)
    if (r.receipt.plan_version == plan.version) groups[r.receipt.request].push_back(&r);

  v1::LedgerBatch batch;
  for (const auto& [request, group] : groups) {
    auto of_node = [&](const Bytes& node) -> const StoredReceipt* {
      // The first match wins, so a receipt stored twice is used once.
      for (const auto* r : group)
        if (node_bytes(r->receipt) == node) return r;
      return nullptr;
    };
    v1::LedgerEntry entry;
    bool complete = true;
    for (const auto& node : stage_nodes) {
      // A stage without a node must not match a receipt without one, since both would compare as
      // empty bytes.
      const auto* r = node.empty() ? nullptr : of_node(node);
      if (!r) {
        complete = false;
        break;
      }
      entry.receipts.push_back(r->signed_receipt);
    }
    // The request waits: its receipts stay in the store until the missing one arrives or they grow
    // too old. A missing replica receipt holds nothing back.
    if (!complete) continue;
    for (const auto& node : replica_nodes)
      if (const auto* r = node.empty() ? nullptr : of_node(node))
        entry.standby.push_back(r->signed_receipt);
    if (check_ledger_entry(entry)) batch.entries.push_back(std::move(entry));
  }
  return batch;
}

std::set<std::uint64_t> batched_requests(const v1::LedgerBatch& batch) {
  std::set<std::uint64_t> out;
  for (const auto& entry : batch.entries) {
    if (entry.receipts.empty()) continue;
    // One receipt is enough, because the check lets an entry through only when its receipts share
    // one request.
    if (auto r = verify_receipt(entry.receipts.front())) out.insert(r->request);
  }
  return out;
}

void remove_settled(std::deque<StoredReceipt>& store, std::uint64_t plan_version,
                    const std::set<std::uint64_t>& requests, std::int64_t now_ms) {
  auto old = [&](std::int64_t made) {
    // Taken wide so that no pair of times overflows; a time after `now_ms` is never old.
    const __int128 age = static_cast<__int128>(now_ms) - made;
    return age >= kReceiptAgeLimitMs;
  };
  std::erase_if(store, [&](const StoredReceipt& s) {
    const auto& r = s.receipt;
    return (r.plan_version == plan_version && requests.contains(r.request)) || old(r.unix_ms);
  });
}

BatchForm choose_batch_form(bool batches_signed, std::span<const v1::DeviceInfo> members) {
  if (batches_signed) return BatchForm::Signed;
  // Versions 2 and 2 give Signed, 2 and 1 Unsigned, 2 and 0 Wait. Platforms other than these three
  // do not count, and with none left to count the form is Signed.
  bool all_two = true;
  bool all_one = true;
  for (const auto& d : members) {
    if (d.platform != v1::PLATFORM_LINUX && d.platform != v1::PLATFORM_WINDOWS &&
        d.platform != v1::PLATFORM_MACOS)
      continue;
    all_two = all_two && d.ledger_version >= 2;
    all_one = all_one && d.ledger_version >= 1;
  }
  if (all_two) return BatchForm::Signed;
  if (all_one) return BatchForm::Unsigned;
  return BatchForm::Wait;
}

}  // namespace tavrin::service::ledger
