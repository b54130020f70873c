#pragma once
// The bookkeeping tasks of the service: the receipts task turns this device's finished ring work
// into signed receipts and gossips them; the spent writer writes the tokens of answered questions
// to the cluster log; the ledger task gathers the receipts of the plan's nodes into ledger
// batches on the device that made the plan. Each pass is a function of its own, so that a caller
// can run one with the log writer it chooses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/membership.hpp"

#include "tavrin/consensus/state/command.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/status/named.hpp"

namespace tavrin::service::ledger {

inline constexpr std::chrono::seconds kReceiptsPeriod{5};
inline constexpr std::chrono::seconds kSpentPeriod{5};
inline constexpr std::chrono::seconds kLedgerBatchPeriod{10};

// Writes one command to the cluster log: none when it was written, else why not.
using LogWriter =
    std::function<network::Task<std::optional<std::string>>(consensus::state::Command)>;

// The cluster log's own writer (through the leader when this device does not lead); empty
// without the cluster log.
LogWriter cluster_log_writer(std::shared_ptr<log::ClusterLog> log);

// What the bookkeeping reads and writes of the running service.
struct LedgerParts {
  NodeId id;
  std::shared_ptr<const network::NodeKey> key;  // signs this device's receipts
  core::PlanBoard board;
  // The work of every ring session of this device, from which the receipts are made.
  std::shared_ptr<ring::WorkAccounting> work;
  // This device's own work receipts and those the members gossiped, oldest first.
  std::shared_ptr<status::Named<std::deque<StoredReceipt>>> receipts;
  // The tokens of answered questions not yet written to the cluster log.
  std::shared_ptr<status::Named<std::vector<consensus::state::Spent>>> spent;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::DeviceInfo>>> devices;
  std::shared_ptr<network::MemberSet> members;
  // Sends a payload to the members, signed by this device at the given time; empty while the
  // gossip topic is not subscribed.
  std::function<network::Task<void>(const v1::GossipPayload&, std::int64_t)> broadcast;
  std::shared_ptr<log::ClusterLog> cluster_log;  // none without the cluster log
};
// The parts while the service runs; none once it is gone.
using LedgerSource = std::function<std::optional<LedgerParts>()>;

// Receipts for every request that finished since the last pass, recorded in the store and sent
// to the members in one Receipts message; gives how many were made (0: nothing sent).
network::Task<std::size_t> make_receipts(const LedgerParts& parts);

// Writes the waiting spent records as one signed command numbered one past the state's number
// for this device (and past `last_written`, the number of this device's last write); on success
// they leave the list and `last_written` is the number used. False when nothing was written.
network::Task<bool> write_spent(const LedgerParts& parts, const LogWriter& write,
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
network::Task<LedgerPass> write_ledger_batch(const LedgerParts& parts, const LogWriter& write);

// The tasks, each on its own timer (first tick at once, missed ticks at once); they hold the
// service's parts only during a pass and end once the service is gone. The spent writer and the
// ledger task end at once on a device without the cluster log.
network::Task<void> run_receipts_task(LedgerSource source);
network::Task<void> run_spent_writer(LedgerSource source);
network::Task<void> run_ledger_batches(LedgerSource source);

}  // namespace tavrin::service::ledger
