// The bookkeeping tasks over a cluster log: spent tokens and ledger batches reach the log, and a
// failed write loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/service/ledger/settle.hpp"
#include "tavrin/test_support/fake_log.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin;
namespace cs = tavrin::consensus::state;
namespace ledger = tavrin::service::ledger;

namespace {

// Polls `done` every 100 ms for at most a minute.
network::Task<bool> eventually(const std::function<bool()>& done) {
  // The condition is checked once more after the last sleep, so one met in the final 100 ms still
  // counts. Sleeping with co_await lets other tasks on the executor go on meanwhile. `done` is
  // held by reference and called many times, so it must outlive the wait and bear repeating.
  for (int i = 0; i < 600; ++i) {
    if (done()) co_return true;
    co_await network::sleep_for(std::chrono::milliseconds(100));
  }
  co_return done();
}

// A computer alone in its cluster, which reads the signed batch form, with its bookkeeping over
// a log held in memory; its tasks run until the test ends.
struct Book {
  explicit Book(boost::asio::any_io_executor executor)
      : board(executor), tasks(executor, [](std::exception_ptr) {}) {
    v1::DeviceInfo self;
    self.platform = v1::PLATFORM_LINUX;
    // By the rule that the BatchForm test checks, a Linux computer at version 2 leads to signed
    // batches, the kind that batches_in_log looks for.
    self.ledger_version = 2;
    devices.with([&](auto& table) { table[key.id()] = self; });
    cs::ApplyServices services;
    // The services have to be added here, before the log takes them by move.
    ledger::add_ledger_services(services);
    log = std::make_shared<test_support::FakeLog>(key, std::move(services));
    book = std::make_shared<ledger::Ledger>(ledger::LedgerHandles{
        .key = key,
        .board = board,
        .work = work,
        .devices = &devices,
        .members = std::make_shared<network::MemberSet>(std::vector<NodeId>{key.id()}),
        .broadcast = {},
        .log = log});
  }

  network::NodeKey key = network::NodeKey::generate();
  service::core::PlanBoard board;
  std::shared_ptr<ring::WorkAccounting> work = std::make_shared<ring::WorkAccounting>();
  ledger::DeviceTable devices{"devices"};
  std::shared_ptr<test_support::FakeLog> log;
  std::shared_ptr<ledger::Ledger> book;
  // As the last member it is destroyed first, while the book, the log and the device table that
  // the tasks use still exist.
  TaskGroup tasks;
};

void with_book(const std::function<network::Task<void>(Book&)>& body) {
  test_support::run_async(
      [&]() -> network::Task<void> {
        // The book is built inside the coroutine because its executor is read there. Its tasks
        // have to be closed, and the closing awaited, before it goes out of scope.
        Book book(co_await boost::asio::this_coro::executor);
        co_await body(book);
        co_await book.tasks.close();
      },
      std::chrono::seconds(90));
}

// The ledger batches that the log holds as signed Batch commands.
std::vector<cs::command::Batch> batches_in_log(const test_support::FakeLog& log) {
  std::vector<cs::command::Batch> out;
  for (const auto& command : log.written())
    if (const auto* batch = std::get_if<cs::command::Batch>(&command.v)) out.push_back(*batch);
  return out;
}

bool store_holds(const ledger::Ledger& book, std::uint64_t request) {
  return book.receipts().with([&](const auto& store) {
    return std::ranges::any_of(store, [&](const auto& r) { return r.receipt.request == request; });
  });
}

}  // namespace

TEST(LedgerTasks, SpentRecordsReachTheLogNumberedFromOneAndAFailedWriteKeepsThem) {
  with_book([](Book& b) -> network::Task<void> {
    const auto me = b.key.id().text();
    const auto now = now_unix_ms();
    auto& spent = *b.book->spent();
    spent.set({cs::Spent{"ann", 3, now, false}, cs::Spent{"bob", 2, now, true}});
    b.log->fail_writes("no leader");
    // A failed write leaves both records in the list and the last number at 0, so the next attempt
    // sends the same records as number 1.
    EXPECT_FALSE(co_await b.book->write_spent());
    EXPECT_EQ(spent.copy().size(), 2u);
    EXPECT_EQ(b.book->last_spent_number(), 0u);
    b.log->fail_writes(std::nullopt);

    // The running writer sends them with the number 1, then the next records with 2.
    b.tasks.spawn(ledger::run_spent_writer(b.book));
    auto number = [&] {
      auto agreed = b.log->applied();
      auto it = agreed->spent_lists.find(me);
      return it == agreed->spent_lists.end() ? 0 : it->second;
    };
    // The number in the log and the emptied list are separate effects, and the test adds its next
    // record only when both have happened.
    const std::function<bool()> first = [&] { return number() == 1 && spent.copy().empty(); };
    CO_ASSERT_TRUE(co_await eventually(first));
    EXPECT_EQ(b.log->applied()->accounts.at("ann").spent_milli, 3'000u);
    // The log counts in thousandths. Ann's 3 becomes 3,000 on her account, while bob's 2, whose
    // record has its last field true, is counted as 2,000 spent from the reserve.
    EXPECT_EQ(b.log->applied()->reserve_spent_milli, 2'000u);
    spent.with([&](auto& list) { list.push_back(cs::Spent{"ann", 4, now, false}); });
    const std::function<bool()> second = [&] { return number() == 2 && spent.copy().empty(); };
    CO_ASSERT_TRUE(co_await eventually(second));
    // 3,000 + 4,000: the first record counts once, although it was sent again after a failure.
    EXPECT_EQ(b.log->applied()->accounts.at("ann").spent_milli, 7'000u);
  });
}

TEST(LedgerTasks, FinishedWorkBecomesAReceiptWhoseBatchReachesTheLog) {
  with_book([](Book& b) -> network::Task<void> {
    const NodeId& id = b.key.id();
    const Bytes me(id.bytes.begin(), id.bytes.end());
    // One stage covers all 4 layers. The plan is published before the tasks start, as the receipt
    // made for request 42 takes its version and model from the plan on the board.
    v1::PlacementPlan plan;
    plan.version = 5;
    plan.model.emplace().layer_count = 4;
    plan.model->blake3 = Bytes(32, 7);
    auto& stage = plan.stages.emplace_back();
    stage.node.emplace().ed25519_public_key = me;
    stage.layer_end = 4;
    plan.source.emplace().ed25519_public_key = me;
    CO_ASSERT_TRUE(b.board.publish(plan));

    // A receipt in the store survives a failed write.
    auto receipt = ledger::build_receipt(id, 41, {.layer_tokens = 12}, plan,
                                         ledger::node_windows(plan, id), now_unix_ms());
    b.book->record_receipt(ledger::sign_receipt(b.key, receipt), receipt);
    b.log->fail_writes("no leader");
    EXPECT_EQ(co_await b.book->write_ledger_batch(), ledger::LedgerPass::Failed);
    EXPECT_TRUE(store_holds(*b.book, 41));
    b.log->fail_writes(std::nullopt);

    // Work that finishes now becomes this device's receipt, and both go to the log in signed
    // batches.
    b.tasks.spawn(ledger::run_receipts_task(b.book));
    b.tasks.spawn(ledger::run_ledger_batches(b.book));
    // The 4 layers and the output make 5, and 5 x 4 tokens give the 20 layer tokens.
    b.work->add_work(42, {.layer_tokens = 20, .tokens_received = 4, .tokens_sent = 4});
    b.work->finish_request_work(42);
    std::map<std::uint64_t, v1::WorkReceipt> settled;
    // Each poll reads the whole log again. Requests 41 and 42 may arrive in one batch or in two,
    // so their receipts are gathered by request number, where a repeat only overwrites itself.
    const std::function<bool()> both_settled = [&] {
      for (const auto& batch : batches_in_log(*b.log)) {
        EXPECT_EQ(batch.by, id.text());
        EXPECT_TRUE(
            cs::verify_signed_text(batch.by, cs::kLedgerBatchPrefix, batch.body, batch.signature));
        auto decoded = v1::LedgerBatch::decode(batch.body);
        if (!decoded) continue;
        // The ring has one stage, so the first receipt of an entry is this device's.
        for (const auto& entry : decoded->entries)
          if (auto r = ledger::verify_receipt(entry.receipts.at(0))) settled[r->request] = *r;
      }
      return settled.contains(41) && settled.contains(42);
    };
    CO_ASSERT_TRUE(co_await eventually(both_settled));
    const auto& made = settled.at(42);
    EXPECT_EQ(made.plan_version, 5u);
    EXPECT_EQ(made.model, Bytes(32, 7));
    // The layers 0 to 4 and the output, 4 to 5, adjoin and are named as one window.
    EXPECT_EQ(made.window_bounds, (std::vector<std::uint32_t>{0, 5}));
    EXPECT_EQ(made.layer_tokens, 20u);
    // This is polled apart from the log, because receipts leave the store only once the write has
    // succeeded.
    const std::function<bool()> removed = [&] {
      return !store_holds(*b.book, 41) && !store_holds(*b.book, 42);
    };
    EXPECT_TRUE(co_await eventually(removed));
    EXPECT_TRUE(b.work->take_finished().empty());
  });
}
