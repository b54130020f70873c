#pragma once
// The bookkeeping of the service: the receipts task turns this device's finished ring work into
// signed receipts and gossips them; the spent writer writes the tokens of answered questions to
// the cluster log; the ledger task gathers the receipts of the plan's nodes into ledger batches on
// the device that made the plan. The `Ledger` owns the receipt store and the spent list; the
// service builds it once with the handles it reads, and each pass is a call of its own.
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

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/ring/work.hpp"
#include "tavrin/service/core/command_log.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"

namespace tavrin::service::ledger {

inline constexpr std::chrono::seconds kReceiptsPeriod{5};
inline constexpr std::chrono::seconds kSpentPeriod{5};
inline constexpr std::chrono::seconds kLedgerBatchPeriod{10};

// The cluster log as the bookkeeping uses it: the state as applied, the key that signs this
// device's commands, and the write of one command.
using BookLog = core::CommandLog;

// The cluster log's own (it writes through the leader when this device does not lead); none
// without the cluster log.
std::shared_ptr<BookLog> cluster_book_log(std::shared_ptr<log::ClusterLog> log);

// This device's own work receipts and those the members gossiped, oldest first.
using ReceiptStore = status::Named<std::deque<StoredReceipt>>;
// The tokens of answered questions not yet written to the cluster log.
using SpentList = status::Named<std::vector<consensus::state::Spent>>;
using status::DeviceTable;
// Sends a payload to the members, signed by this device at the given time.
using Broadcast = std::function<network::Task<void>(const v1::GossipPayload&, std::int64_t)>;

// What the bookkeeping is built with.
struct LedgerHandles {
  network::NodeKey key;  // this device's: it signs the receipts
  core::PlanBoard board;
  // The work of every ring session of this device, from which the receipts are made.
  std::shared_ptr<ring::WorkAccounting> work;
  // Read for the batch form that the members can read; whoever builds the ledger keeps the table
  // alive longer (none: no descriptions).
  const DeviceTable* devices = nullptr;
  std::shared_ptr<network::MemberSet> members;
  Broadcast broadcast;           // empty while the gossip topic is not subscribed
  std::shared_ptr<BookLog> log;  // none without the cluster log
};

// What one ledger pass did.
enum class LedgerPass {
  NotSource,  // no plan, or another device made it
  Waiting,    // a computer cannot read either batch form yet
  Empty,      // no request is complete: only old receipts were removed
  Written,    // a batch was written and its receipts removed
  Failed,     // the write failed: the store is as it was
};

class Ledger {
 public:
  explicit Ledger(LedgerHandles handles);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const NodeId& id() const { return handles_.key.id(); }
  bool keeps_log() const { return handles_.log != nullptr; }

  const ReceiptStore& receipts() const { return receipts_; }
  // Where a question's road adds the tokens it spent.
  std::shared_ptr<SpentList> spent() const { return spent_; }
  // Keeps a receipt a member gossiped.
  void record_receipt(v1::SignedReceipt signed_receipt, v1::WorkReceipt receipt);

  // Receipts for every request that finished since the last pass, recorded in the store and sent
  // to the members in one Receipts message; gives how many were made (0: nothing sent).
  network::Task<std::size_t> make_receipts();
  // Writes the waiting spent records as one signed command numbered one past the state's number
  // for this device (and past the number of this device's last write); on success they leave the
  // list. False when nothing was written.
  network::Task<bool> write_spent();
  // The number of this device's last spent write (0: none yet).
  std::uint64_t last_spent_number() const { return last_written_; }
  // Builds the batch of the current plan from the receipt store and writes it, signed or not as
  // the members can read it.
  network::Task<LedgerPass> write_ledger_batch();

 private:
  std::vector<v1::DeviceInfo> member_descriptions() const;

  LedgerHandles handles_;
  ReceiptStore receipts_{"receipts"};
  std::shared_ptr<SpentList> spent_;
  std::uint64_t last_written_ = 0;
};

// The tasks, each on its own timer (first tick at once, missed ticks at once); they hold the
// ledger only during a pass and end once it is gone. The spent writer and the ledger task end at
// once on a device without the cluster log.
network::Task<void> run_receipts_task(std::weak_ptr<Ledger> ledger);
network::Task<void> run_spent_writer(std::weak_ptr<Ledger> ledger);
network::Task<void> run_ledger_batches(std::weak_ptr<Ledger> ledger);

}  // namespace tavrin::service::ledger
