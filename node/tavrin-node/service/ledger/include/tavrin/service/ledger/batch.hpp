#pragma once
// Ledger batches: the receipts of a plan's nodes gathered per finished request into entries that
// the cluster log settles, and the upkeep of the receipt store around a batch.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/receipts.hpp"

#include "tavrin/service/ledger/receipts.hpp"

namespace tavrin::service::ledger {

// The decoded receipts of an entry that holds together.
struct CheckedEntry {
  std::vector<v1::WorkReceipt> receipts;
  std::vector<v1::WorkReceipt> standby;
};

// An entry holds together when every receipt verifies, it has at least one stage receipt, all its
// receipts name one request and one plan version, its stage receipts come from different nodes,
// and along the ring each stage receipt names the model of the next and sent as many tokens as
// the next received.
std::optional<CheckedEntry> check_ledger_entry(const v1::LedgerEntry& entry);

// One entry per request of the plan's version (ascending request ids) whose every stage node has
// a receipt, with the receipts of the plan's replicas that have one as standby; entries that do
// not hold together are left out. Receipts of other plan versions are not used.
v1::LedgerBatch build_ledger_batch(const v1::PlacementPlan& plan,
                                   std::span<const StoredReceipt> receipts);

// The requests a batch settles: the request of the first receipt of each entry that verifies.
std::set<std::uint64_t> batched_requests(const v1::LedgerBatch& batch);

inline constexpr std::int64_t kReceiptAgeLimitMs = 300'000;

// Removes the receipts of the batched requests of the plan version and every receipt made
// `kReceiptAgeLimitMs` or more before `now_ms` (one made after it is not old); the rest keep
// their order.
void remove_settled(std::deque<StoredReceipt>& store, std::uint64_t plan_version,
                    const std::set<std::uint64_t>& requests, std::int64_t now_ms);

enum class BatchForm {
  Signed,    // a Batch command signed by this device
  Unsigned,  // a Settle command
  Wait,      // some computer cannot read either yet: nothing this time
};

// Signed once the cluster settles signed batches; else by the ledger versions that the members'
// computers report (the descriptions of phones and other devices do not count): signed when
// each reports 2 or more, unsigned when each reports 1 or more, otherwise wait.
BatchForm choose_batch_form(bool batches_signed, std::span<const v1::DeviceInfo> members);

}  // namespace tavrin::service::ledger
