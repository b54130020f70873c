#pragma once
// The bookkeeping tasks of the service: the receipts task turns this device's finished ring work
// into signed receipts and gossips them; the spent writer writes the tokens of answered questions
// to the cluster log; the ledger task gathers the receipts of the plan's nodes into ledger
// batches on the device that made the plan. Each pass is a function of its own, so that a caller
// can run one with the log writer it chooses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/consensus/state/command.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

inline constexpr std::chrono::seconds kReceiptsPeriod{5};
inline constexpr std::chrono::seconds kSpentPeriod{5};
inline constexpr std::chrono::seconds kLedgerBatchPeriod{10};

// Writes one command to the cluster log: none when it was written, else why not.
using LogWriter =
    std::function<network::Task<std::optional<std::string>>(consensus::state::Command)>;

// The cluster log's own writer (through the leader when this device does not lead).
LogWriter cluster_log_writer(const NodeService& service);

// Receipts for every request that finished since the last pass, recorded in the store and sent
// to the members in one Receipts message; gives how many were made (0: nothing sent).
network::Task<std::size_t> make_receipts(NodeService& service);

// Writes the waiting spent records as one signed command numbered one past the state's number
// for this device (and past `last_written`, the number of this device's last write); on success
// they leave the list and `last_written` is the number used. False when nothing was written.
network::Task<bool> write_spent(NodeService& service, const LogWriter& write,
                                std::uint64_t& last_written);

// What one ledger pass did.
enum class LedgerPass {
  NotSource,  // no plan, or another device made it
  Waiting,    // a computer cannot read either batch form yet
  Empty,      // no request is complete: only old receipts were removed
  Written,    // a batch was written and its receipts removed
  Failed,     // the write failed: the store is as it was
};
// Builds the batch of the current plan from the receipt store and writes it, signed or not as
// the members can read it.
network::Task<LedgerPass> write_ledger_batch(NodeService& service, const LogWriter& write);

// The tasks, each on its own timer (first tick at once, missed ticks at once); they hold the
// service only during a pass and end once it is gone. The spent writer and the ledger task end
// at once on a device without the cluster log.
network::Task<void> run_receipts_task(std::weak_ptr<NodeService> service);
network::Task<void> run_spent_writer(std::weak_ptr<NodeService> service);
network::Task<void> run_ledger_batches(std::weak_ptr<NodeService> service);

}  // namespace tavrin::service::node
