// The bookkeeping: the receipts task, the spent writer and the ledger task.
#include "tavrin/service/ledger/ledger_tasks.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/ledger/batch.hpp"
#include "tavrin/service/ledger/receipts.hpp"

namespace tavrin::service::ledger {

namespace asio = boost::asio;
namespace cs = consensus::state;

namespace {

// Passes the calls on to the cluster log and shares its ownership. The passes below take an empty
// result of `write` as success and a string as failure.
class ClusterBookLog final : public BookLog {
 public:
  explicit ClusterBookLog(std::shared_ptr<log::ClusterLog> log) : log_(std::move(log)) {}
  std::shared_ptr<const cs::Agreed> applied() const override { return log_->agreed(); }
  const cs::SigningKey& node_key() const override { return log_->parts().node_key; }
  network::Task<std::optional<std::string>> write(cs::Command command) override {
    return log_->write(std::move(command));
  }

 private:
  std::shared_ptr<log::ClusterLog> log_;
};

}  // namespace

std::shared_ptr<BookLog> cluster_book_log(std::shared_ptr<log::ClusterLog> log) {
  // The null is passed on rather than wrapped, because `keeps_log()` and the passes test the
  // pointer itself.
  if (!log) return nullptr;
  return std::make_shared<ClusterBookLog>(std::move(log));
}

Ledger::Ledger(LedgerHandles handles)
    : handles_(std::move(handles)), spent_(std::make_shared<SpentList>("spent")) {}

void Ledger::record_receipt(v1::SignedReceipt signed_receipt, v1::WorkReceipt receipt) {
  receipts_.with([&](auto& store) {
    // The namespace is needed: inside the class the plain name finds the member function, not the
    // one that works on the deque.
    ledger::record_receipt(store, std::move(signed_receipt), std::move(receipt));
  });
}

network::Task<std::size_t> Ledger::make_receipts() {
  auto finished = handles_.work->take_finished();
  if (finished.empty()) co_return 0;
  // The plan is read once, so the version and the windows in this pass's receipts come from the
  // same plan.
  const auto plan = handles_.board.current();
  const auto windows = plan ? node_windows(*plan, id()) : std::vector<std::uint32_t>{};
  const std::int64_t now = now_unix_ms();
  v1::GossipPayload payload;
  auto& batch = payload.set_receipts();
  for (const auto& [request, counts] : finished) {
    auto receipt = build_receipt(id(), request, counts, plan, windows, now);
    auto signed_receipt = sign_receipt(handles_.key, receipt);
    // Copied here because the next statement moves the receipt into the store, which happens
    // before the broadcast is awaited.
    batch.receipts.push_back(signed_receipt);
    record_receipt(std::move(signed_receipt), std::move(receipt));
  }
  // A failed broadcast loses this pass's message, not the receipts in the store.
  if (handles_.broadcast) co_await handles_.broadcast(payload, now);
  co_return finished.size();
}

network::Task<bool> Ledger::write_spent() {
  const auto& log = handles_.log;
  if (!log) co_return false;
  // A copy, so that the list is not locked while the write is awaited; questions can go on adding
  // to it.
  const auto waiting = spent_->copy();
  if (waiting.empty()) co_return false;
  std::uint64_t n = 1;
  {
    // The inner scope lets go of the applied state before the write is awaited.
    auto agreed = log->applied();
    if (auto it = agreed->spent_lists.find(id().text()); it != agreed->spent_lists.end())
      n = it->second + 1;
  }
  // The state may not have applied this device's last command yet: a number it has seen would
  // make the log drop these records.
  n = std::max(n, last_written_ + 1);
  // On failure neither the list nor `last_written_` changes, so the next pass offers these records
  // again with whatever was added since. Example for the number: the state shows 7 while the last
  // write was 8, so n is max(8, 9) = 9.
  if (co_await log->write(cs::sign_spent(log->node_key(), n, waiting))) co_return false;
  last_written_ = n;
  // Records appended while the write was out stay for the next pass.
  spent_->with([&](auto& list) {
    // This relies on new records being added at the back. With 3 written and 5 now in the list,
    // the first 3 go and 2 stay.
    list.erase(list.begin(),
               list.begin() + static_cast<std::ptrdiff_t>(std::min(waiting.size(), list.size())));
  });
  co_return true;
}

std::vector<v1::DeviceInfo> Ledger::member_descriptions() const {
  if (!handles_.devices) return {};
  // The member list is taken before the device table is locked. Members the table does not
  // describe are left out, so they have no say in the batch form.
  const auto members = handles_.members ? handles_.members->list() : std::vector<NodeId>{};
  return handles_.devices->with([&](const auto& devices) {
    std::vector<v1::DeviceInfo> out;
    for (const auto& id : members)
      if (auto it = devices.find(id); it != devices.end()) out.push_back(it->second);
    return out;
  });
}

network::Task<LedgerPass> Ledger::write_ledger_batch() {
  const auto& log = handles_.log;
  if (!log) co_return LedgerPass::NotSource;
  const auto plan = handles_.board.current();
  // The plan's source alone goes on from here, so the other members do not write the same requests
  // as well.
  if (!plan || !plan->source || !std::ranges::equal(plan->source->ed25519_public_key, id().bytes))
    co_return LedgerPass::NotSource;
  const bool batches_signed = log->applied()->batches_signed;
  const auto form = choose_batch_form(batches_signed, member_descriptions());
  if (form == BatchForm::Wait) co_return LedgerPass::Waiting;

  // Building a batch verifies signatures and the write is awaited, so both work on a copy and
  // leave the store unlocked.
  const auto copies = receipts_.with(
      [](const auto& store) { return std::vector<StoredReceipt>(store.begin(), store.end()); });
  const auto batch = build_ledger_batch(*plan, copies);
  LedgerPass outcome = LedgerPass::Empty;
  if (!batch.entries.empty()) {
    auto body = batch.encode_to_bytes();
    cs::Command command = form == BatchForm::Signed
                              ? cs::sign_ledger_batch(log->node_key(), std::move(body))
                              : cs::Command(cs::command::Settle{std::move(body)});
    // A failed write leaves the store as it was: the next pass offers the same receipts.
    if (co_await log->write(std::move(command))) co_return LedgerPass::Failed;
    outcome = LedgerPass::Written;
  }
  // For an empty batch this set is empty, and only the age rule removes anything. Removal goes by
  // request, so copies of a settled receipt that arrived during the write are removed too.
  const auto settled = batched_requests(batch);
  const auto now = now_unix_ms();
  receipts_.with([&](auto& store) { remove_settled(store, plan->version, settled, now); });
  co_return outcome;
}

namespace {

// The schedule of a task's timer: the first tick at once, then one every period; a tick that was
// missed (a pass ran long) comes at once.
class Ticks {
 public:
  Ticks(asio::any_io_executor executor, std::chrono::steady_clock::duration period)
      : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}
  network::Task<void> next() {
    if (std::chrono::steady_clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    // Advances from the schedule, not from the present time. With a period of 5 s and a first pass
    // lasting 12 s, the ticks due at 5 and 10 come at once and the next waits for 15.
    next_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

bool keeps_log(const std::weak_ptr<Ledger>& weak) {
  // The lock ends with this call, so asking does not keep the ledger alive while the task waits
  // for its first tick.
  auto ledger = weak.lock();
  return ledger && ledger->keeps_log();
}

}  // namespace

network::Task<void> run_receipts_task(std::weak_ptr<Ledger> weak) {
  Ticks ticks(co_await asio::this_coro::executor, kReceiptsPeriod);
  for (;;) {
    co_await ticks.next();
    // Locked only after the wait, so a sleeping task does not hold the ledger. The pointer then
    // lives through the awaited pass, which uses the ledger's members after it resumes.
    auto ledger = weak.lock();
    if (!ledger) co_return;
    (void)co_await ledger->make_receipts();
  }
}

network::Task<void> run_spent_writer(std::weak_ptr<Ledger> weak) {
  // Asked once, as the ledger's handles are set only when it is built.
  if (!keeps_log(weak)) co_return;
  Ticks ticks(co_await asio::this_coro::executor, kSpentPeriod);
  for (;;) {
    co_await ticks.next();
    auto ledger = weak.lock();
    if (!ledger) co_return;
    (void)co_await ledger->write_spent();
  }
}

// Each pass is awaited before the next tick, so this task never has two batches with the same
// receipts under way.
network::Task<void> run_ledger_batches(std::weak_ptr<Ledger> weak) {
  if (!keeps_log(weak)) co_return;
  Ticks ticks(co_await asio::this_coro::executor, kLedgerBatchPeriod);
  for (;;) {
    co_await ticks.next();
    auto ledger = weak.lock();
    if (!ledger) co_return;
    (void)co_await ledger->write_ledger_batch();
  }
}

}  // namespace tavrin::service::ledger
