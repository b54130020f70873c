// The receipts task, the spent writer and the ledger task.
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

LogWriter cluster_log_writer(std::shared_ptr<log::ClusterLog> log) {
  if (!log) return {};
  return [log = std::move(log)](cs::Command command) { return log->write(std::move(command)); };
}

network::Task<std::size_t> make_receipts(const LedgerParts& parts) {
  auto finished = parts.work->take_finished();
  if (finished.empty()) co_return 0;
  const auto plan = parts.board.current();
  const auto windows = plan ? node_windows(*plan, parts.id) : std::vector<std::uint32_t>{};
  const std::int64_t now = now_unix_ms();
  v1::GossipPayload payload;
  auto& batch = payload.set_receipts();
  for (const auto& [request, counts] : finished) {
    auto receipt = build_receipt(parts.id, request, counts, plan, windows, now);
    auto signed_receipt = sign_receipt(*parts.key, receipt);
    batch.receipts.push_back(signed_receipt);
    parts.receipts->with(
        [&](auto& store) { record_receipt(store, std::move(signed_receipt), std::move(receipt)); });
  }
  // A failed broadcast loses this pass's message, not the receipts in the store.
  if (parts.broadcast) co_await parts.broadcast(payload, now);
  co_return finished.size();
}

network::Task<bool> write_spent(const LedgerParts& parts, const LogWriter& write,
                                std::uint64_t& last_written) {
  if (!parts.cluster_log || !write) co_return false;
  const auto waiting = parts.spent->copy();
  if (waiting.empty()) co_return false;
  const auto& log = parts.cluster_log;
  std::uint64_t n = 1;
  {
    auto agreed = log->agreed();
    if (auto it = agreed->spent_lists.find(parts.id.text()); it != agreed->spent_lists.end())
      n = it->second + 1;
  }
  // The state may not have applied this device's last command yet: a number it has seen would
  // make the log drop these records.
  n = std::max(n, last_written + 1);
  if (co_await write(cs::sign_spent(log->parts().node_key, n, waiting))) co_return false;
  last_written = n;
  // Records appended while the write was out stay for the next pass.
  parts.spent->with([&](auto& list) {
    list.erase(list.begin(),
               list.begin() + static_cast<std::ptrdiff_t>(std::min(waiting.size(), list.size())));
  });
  co_return true;
}

namespace {

// The descriptions of the members that this device holds.
std::vector<v1::DeviceInfo> member_descriptions(const LedgerParts& parts) {
  const auto members = parts.members ? parts.members->list() : std::vector<NodeId>{};
  return parts.devices->with([&](const auto& devices) {
    std::vector<v1::DeviceInfo> out;
    for (const auto& id : members)
      if (auto it = devices.find(id); it != devices.end()) out.push_back(it->second);
    return out;
  });
}

}  // namespace

network::Task<LedgerPass> write_ledger_batch(const LedgerParts& parts, const LogWriter& write) {
  if (!parts.cluster_log || !write) co_return LedgerPass::NotSource;
  const auto plan = parts.board.current();
  if (!plan || !plan->source ||
      !std::ranges::equal(plan->source->ed25519_public_key, parts.id.bytes))
    co_return LedgerPass::NotSource;
  const bool batches_signed = parts.cluster_log->agreed()->batches_signed;
  const auto form = choose_batch_form(batches_signed, member_descriptions(parts));
  if (form == BatchForm::Wait) co_return LedgerPass::Waiting;

  const auto copies = parts.receipts->with(
      [](const auto& store) { return std::vector<StoredReceipt>(store.begin(), store.end()); });
  const auto batch = build_ledger_batch(*plan, copies);
  LedgerPass outcome = LedgerPass::Empty;
  if (!batch.entries.empty()) {
    auto body = batch.encode_to_bytes();
    cs::Command command =
        form == BatchForm::Signed
            ? cs::sign_ledger_batch(parts.cluster_log->parts().node_key, std::move(body))
            : cs::Command(cs::command::Settle{std::move(body)});
    // A failed write leaves the store as it was: the next pass offers the same receipts.
    if (co_await write(std::move(command))) co_return LedgerPass::Failed;
    outcome = LedgerPass::Written;
  }
  const auto settled = batched_requests(batch);
  const auto now = now_unix_ms();
  parts.receipts->with([&](auto& store) { remove_settled(store, plan->version, settled, now); });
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
    next_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

bool keeps_log(const LedgerSource& source) {
  auto parts = source();
  return parts && parts->cluster_log;
}

}  // namespace

network::Task<void> run_receipts_task(LedgerSource source) {
  Ticks ticks(co_await asio::this_coro::executor, kReceiptsPeriod);
  for (;;) {
    co_await ticks.next();
    auto parts = source();
    if (!parts) co_return;
    (void)co_await make_receipts(*parts);
  }
}

network::Task<void> run_spent_writer(LedgerSource source) {
  if (!keeps_log(source)) co_return;
  Ticks ticks(co_await asio::this_coro::executor, kSpentPeriod);
  std::uint64_t last_written = 0;
  for (;;) {
    co_await ticks.next();
    auto parts = source();
    if (!parts) co_return;
    const auto write = cluster_log_writer(parts->cluster_log);
    (void)co_await write_spent(*parts, write, last_written);
  }
}

network::Task<void> run_ledger_batches(LedgerSource source) {
  if (!keeps_log(source)) co_return;
  Ticks ticks(co_await asio::this_coro::executor, kLedgerBatchPeriod);
  for (;;) {
    co_await ticks.next();
    auto parts = source();
    if (!parts) co_return;
    const auto write = cluster_log_writer(parts->cluster_log);
    (void)co_await write_ledger_batch(*parts, write);
  }
}

}  // namespace tavrin::service::ledger
