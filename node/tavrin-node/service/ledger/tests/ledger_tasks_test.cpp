// The bookkeeping tasks on a running home service: spent tokens and ledger batches reach the
// cluster log, and a failed write loses nothing.
#include <gtest/gtest.h>

#include <limits>

#include "home_service.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/service/ledger/receipts.hpp"
#include "tavrin/service/root/ledger_parts.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::root::test_fixture;
namespace cs = tavrin::consensus::state;
namespace ledger = tavrin::service::ledger;

namespace {

ledger::LogWriter failing_writer() {
  return [](cs::Command) -> network::Task<std::optional<std::string>> { co_return "no leader"; };
}

// Polls `done` every 100 ms for at most a minute.
network::Task<bool> eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) co_return true;
    co_await network::sleep_for(std::chrono::milliseconds(100));
  }
  co_return done();
}

// The ledger batches that the log holds as signed Batch commands.
std::vector<cs::command::Batch> batches_in_log(const NodeService& service) {
  auto store = service.log.consensus->store->store;
  auto entries = store.read_log_entries(0, std::numeric_limits<std::uint64_t>::max());
  std::vector<cs::command::Batch> out;
  if (!entries) return out;
  for (const auto& e : *entries) {
    const auto* normal = std::get_if<consensus::raft::Normal>(&e.payload);
    if (!normal) continue;
    auto command = cs::parse_command(normal->command);
    if (!command) continue;
    if (const auto* batch = std::get_if<cs::command::Batch>(&command->v)) out.push_back(*batch);
  }
  return out;
}

bool store_holds(const NodeService& service, std::uint64_t request) {
  return service.plans.receipts.with([&](const auto& store) {
    return std::ranges::any_of(store, [&](const auto& r) { return r.receipt.request == request; });
  });
}

}  // namespace

TEST(LedgerTasks, SpentRecordsReachTheLogNumberedFromOneAndAFailedWriteKeepsThem) {
  with_home_service([](HomeService& home) -> network::Task<void> {
    auto& s = *home.service;
    const auto me = s.id().text();
    const auto now = now_unix_ms();
    s.plans.spent.set({cs::Spent{"ann", 3, now, false}, cs::Spent{"bob", 2, now, true}});
    std::uint64_t written = 0;
    const auto failing = failing_writer();
    EXPECT_FALSE(co_await ledger::write_spent(ledger_parts(home.service), failing, written));
    EXPECT_EQ(s.plans.spent.copy().size(), 2u);
    EXPECT_EQ(written, 0u);

    // The running writer sends them with the number 1, then the next records with 2.
    auto number = [&] {
      auto agreed = home.agreed();
      auto it = agreed.spent_lists.find(me);
      return it == agreed.spent_lists.end() ? 0 : it->second;
    };
    const std::function<bool()> first = [&] {
      return number() == 1 && s.plans.spent.copy().empty();
    };
    CO_ASSERT_TRUE(co_await eventually(first));
    EXPECT_EQ(home.agreed().accounts["ann"].spent_milli, 3'000u);
    EXPECT_EQ(home.agreed().reserve_spent_milli, 2'000u);
    s.plans.spent.with([&](auto& list) { list.push_back(cs::Spent{"ann", 4, now, false}); });
    const std::function<bool()> second = [&] {
      return number() == 2 && s.plans.spent.copy().empty();
    };
    CO_ASSERT_TRUE(co_await eventually(second));
    EXPECT_EQ(home.agreed().accounts["ann"].spent_milli, 7'000u);
  });
}

TEST(LedgerTasks, FinishedWorkBecomesAReceiptWhoseBatchReachesTheLog) {
  with_home_service([](HomeService& home) -> network::Task<void> {
    auto& s = *home.service;
    const Bytes me(s.id().bytes.begin(), s.id().bytes.end());
    v1::PlacementPlan plan;
    plan.version = 5;
    plan.model.emplace().layer_count = 4;
    plan.model->blake3 = Bytes(32, 7);
    auto& stage = plan.stages.emplace_back();
    stage.node.emplace().ed25519_public_key = me;
    stage.layer_end = 4;
    plan.source.emplace().ed25519_public_key = me;
    CO_ASSERT_TRUE(s.plans.publish_plan(plan));

    // A receipt in the store survives a failed write.
    auto receipt = ledger::build_receipt(s.id(), 41, {.layer_tokens = 12}, plan,
                                         ledger::node_windows(plan, s.id()), now_unix_ms());
    s.plans.receipts.with([&](auto& store) {
      ledger::record_receipt(store, ledger::sign_receipt(s.identity.key, receipt), receipt);
    });
    const auto failing = failing_writer();
    EXPECT_EQ(co_await ledger::write_ledger_batch(ledger_parts(home.service), failing),
              ledger::LedgerPass::Failed);
    EXPECT_TRUE(store_holds(s, 41));

    // Work that finishes now becomes this device's receipt, and both go to the log in signed
    // batches.
    s.plans.run.work->add_work(42, {.layer_tokens = 20, .tokens_received = 4, .tokens_sent = 4});
    s.plans.run.work->finish_request_work(42);
    std::map<std::uint64_t, v1::WorkReceipt> settled;
    const std::function<bool()> both_settled = [&] {
      for (const auto& batch : batches_in_log(s)) {
        EXPECT_EQ(batch.by, s.id().text());
        EXPECT_TRUE(
            cs::verify_signed_text(batch.by, cs::kLedgerBatchPrefix, batch.body, batch.signature));
        auto decoded = v1::LedgerBatch::decode(batch.body);
        if (!decoded) continue;
        for (const auto& entry : decoded->entries)
          if (auto r = ledger::verify_receipt(entry.receipts.at(0))) settled[r->request] = *r;
      }
      return settled.contains(41) && settled.contains(42);
    };
    CO_ASSERT_TRUE(co_await eventually(both_settled));
    const auto& made = settled.at(42);
    EXPECT_EQ(made.plan_version, 5u);
    EXPECT_EQ(made.model, Bytes(32, 7));
    EXPECT_EQ(made.window_bounds, (std::vector<std::uint32_t>{0, 5}));
    EXPECT_EQ(made.layer_tokens, 20u);
    const std::function<bool()> removed = [&] {
      return !store_holds(s, 41) && !store_holds(s, 42);
    };
    EXPECT_TRUE(co_await eventually(removed));
    EXPECT_TRUE(s.plans.run.work->take_finished().empty());
  });
}
