// Ledger batches from stored receipts: which requests get an entry, the check of an entry, the
// store's upkeep after a batch, and the choice between a signed and an unsigned batch.
#include <gtest/gtest.h>

#include "tavrin/service/ledger/batch.hpp"
#include "tavrin/service/ledger/settle.hpp"

using namespace tavrin;
using namespace tavrin::service::ledger;

namespace {

Bytes bytes_of(const NodeId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// A two-stage plan over a 40-layer model: the head runs layers 0 to 20, the tail 20 to 40, and
// both replicas cover the tail's window. The keys are generated anew for each test, so
// expectations compare with the fixture's keys and not with fixed bytes.
struct Ring : ::testing::Test {
  network::NodeKey head = network::NodeKey::generate();
  network::NodeKey tail = network::NodeKey::generate();
  network::NodeKey spare = network::NodeKey::generate();   // a replica of the tail's window
  network::NodeKey spare2 = network::NodeKey::generate();  // another replica
  v1::PlacementPlan plan;

  void SetUp() override {
    plan.version = 3;
    plan.model.emplace().layer_count = 40;
    plan.model->blake3 = Bytes(32, 1);
    for (auto [key, begin, end] : {std::tuple{&head, 0u, 20u}, std::tuple{&tail, 20u, 40u}}) {
      auto& s = plan.stages.emplace_back();
      s.node.emplace().ed25519_public_key = bytes_of(key->id());
      s.layer_begin = begin;
      s.layer_end = end;
    }
    // The tests store no receipt of spare2, so a standby list of one also shows that a replica
    // without a receipt is passed over.
    for (auto* key : {&spare2, &spare, &spare}) {  // listed twice: kept once
      auto& r = plan.replicas.emplace_back();
      r.node.emplace().ed25519_public_key = bytes_of(key->id());
      r.layer_begin = 20;
      r.layer_end = 40;
    }
  }

  // A ring of two passes 5 tokens each way.
  StoredReceipt receipt(const network::NodeKey& key, std::uint64_t request,
                        std::uint64_t version = 3, std::int64_t unix_ms = 1'000'000) {
    auto p = plan;
    p.version = version;
    // Neighbouring stages agree, with 5 tokens sent and 5 received. The 100 layer tokens are just
    // what the tail's 20 layers can run over 5 tokens.
    auto r = build_receipt(key.id(), request,
                           {.layer_tokens = 100, .tokens_received = 5, .tokens_sent = 5}, p,
                           node_windows(p, key.id()), unix_ms);
    // The signed bytes and the decoded receipt are kept side by side, so a test that changes the
    // decoded one has to sign again.
    return StoredReceipt{sign_receipt(key, r), r};
  }

  static std::uint64_t request_of(const v1::SignedReceipt& s) { return verify_receipt(s)->request; }
  static Bytes node_of(const v1::SignedReceipt& s) {
    return verify_receipt(s)->node->ed25519_public_key;
  }
};

}  // namespace

TEST_F(Ring, OneEntryPerCompleteRequestInRequestOrder) {
  const std::vector<StoredReceipt> store{
      receipt(tail, 30),    receipt(head, 30),  // no replica receipt: a shorter standby
      receipt(head, 20),                        // the tail's receipt is missing: no entry
      receipt(spare, 10),   receipt(head, 10),    receipt(tail, 10),  // complete
      receipt(head, 40, 2), receipt(tail, 40, 2),  // another plan version: not used
      receipt(head, 10),                           // a second one of the head: the first is taken
  };
  // The store lists request 30 before 10, yet the entries must come out by request number and not
  // by arrival.
  auto batch = build_ledger_batch(plan, store);
  ASSERT_EQ(batch.entries.size(), 2u);

  const auto& first = batch.entries[0];
  ASSERT_EQ(first.receipts.size(), 2u);
  EXPECT_EQ(request_of(first.receipts[0]), 10u);
  EXPECT_EQ(node_of(first.receipts[0]), bytes_of(head.id()));  // stage order
  EXPECT_EQ(node_of(first.receipts[1]), bytes_of(tail.id()));
  ASSERT_EQ(first.standby.size(), 1u);
  EXPECT_EQ(node_of(first.standby[0]), bytes_of(spare.id()));
  EXPECT_EQ(first.receipts[0], store[4].signed_receipt);

  const auto& second = batch.entries[1];
  EXPECT_EQ(request_of(second.receipts[0]), 30u);
  EXPECT_EQ(second.receipts.size(), 2u);
  EXPECT_TRUE(second.standby.empty());
  EXPECT_EQ(batched_requests(batch), (std::set<std::uint64_t>{10, 30}));
}

TEST_F(Ring, EntriesThatDoNotHoldTogether) {
  auto entry_of = [](std::vector<StoredReceipt> ring, std::vector<StoredReceipt> standby = {}) {
    v1::LedgerEntry e;
    for (auto& r : ring) e.receipts.push_back(r.signed_receipt);
    for (auto& r : standby) e.standby.push_back(r.signed_receipt);
    return e;
  };
  // The change is made before signing, so the signature is good and an entry with the result can
  // fail only on what the receipt says.
  auto resigned = [](const network::NodeKey& key, StoredReceipt r, auto change) {
    change(r.receipt);
    return StoredReceipt{sign_receipt(key, r.receipt), r.receipt};
  };
  // One flipped bit spoils the signature while the receipt's bytes still decode. Used as a standby
  // below, it shows that standby receipts are verified too.
  auto broken = receipt(spare, 1);
  broken.signed_receipt.signature[0] ^= 1;

  EXPECT_TRUE(
      check_ledger_entry(entry_of({receipt(head, 1), receipt(tail, 1)}, {receipt(spare, 1)})));
  EXPECT_TRUE(check_ledger_entry(entry_of({receipt(head, 1)})));  // one stage: no chain to match
  struct Case {
    const char* what;
    v1::LedgerEntry entry;
  };
  // Every entry breaks one rule. For "one node twice" the token counts match, 5 sent and 5
  // received, so the repeated node alone is the reason. In the last case the head sent 6 and the
  // tail received 5.
  const Case cases[] = {
      {"no stage receipt", entry_of({}, {receipt(spare, 1)})},
      {"two requests", entry_of({receipt(head, 1), receipt(tail, 2)})},
      {"a standby of another request",
       entry_of({receipt(head, 1), receipt(tail, 1)}, {receipt(spare, 2)})},
      {"two plan versions", entry_of({receipt(head, 1), receipt(tail, 1, 4)})},
      {"one node twice", entry_of({receipt(head, 1), receipt(head, 1)})},
      {"a standby that does not verify", entry_of({receipt(head, 1), receipt(tail, 1)}, {broken})},
      {"another model", entry_of({receipt(head, 1), resigned(tail, receipt(tail, 1),
                                                             [](auto& r) { r.model = {9}; })})},
      {"more tokens sent than the next received",
       entry_of({resigned(head, receipt(head, 1), [](auto& r) { r.tokens_sent = 6; }),
                 receipt(tail, 1)})},
  };
  for (const auto& c : cases) EXPECT_FALSE(check_ledger_entry(c.entry)) << c.what;

  // A complete request whose entry does not hold together is left out of the batch.
  const std::vector<StoredReceipt> store{
      receipt(head, 1), resigned(tail, receipt(tail, 1), [](auto& r) { r.tokens_received = 1; }),
      receipt(head, 2), receipt(tail, 2)};
  // For request 1 the head says it sent 5 tokens and the tail that it received 1. Request 2 still
  // gets its entry: one bad request does not spoil the batch.
  auto batch = build_ledger_batch(plan, store);
  EXPECT_EQ(batched_requests(batch), (std::set<std::uint64_t>{2}));
}

TEST_F(Ring, AfterABatchTheSettledAndTheOldLeaveTheStore) {
  const std::int64_t now = 10'000'000;
  std::deque<StoredReceipt> store{
      receipt(head, 1, 3, now),              // batched
      receipt(head, 2, 3, now),              // not batched, recent
      receipt(head, 1, 2, now),              // same request, another version
      receipt(head, 5, 3, now - 300'000),    // five minutes old
      receipt(head, 6, 3, now - 299'999),    // just under
      receipt(head, 7, 3, now + 3'600'000),  // from the future
      receipt(head, 8, 3, INT64_MIN),        // a time that no subtraction may overflow on
  };
  // A receipt leaves when its plan version and request are both settled, or when its age reaches
  // 300,000 ms: request 5 at exactly that age goes, request 6 one millisecond younger stays. A
  // time ahead of the clock counts as recent. Taking INT64_MIN from `now` does not fit in 64 bits,
  // so the age cannot come from a plain subtraction; that receipt counts as old.
  remove_settled(store, 3, {1}, now);
  std::vector<std::uint64_t> left;
  for (const auto& s : store) left.push_back(s.receipt.request);
  // The 1 that is left is the receipt of plan version 2, since a request is settled only within
  // its version. The others keep their order.
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 1, 6, 7}));
}

TEST(BatchForm, ByTheLedgerVersionsOfTheComputers) {
  auto device = [](v1::Platform platform, std::uint32_t version) {
    v1::DeviceInfo d;
    d.platform = platform;
    d.ledger_version = version;
    return d;
  };
  using enum v1::Platform;
  struct Case {
    const char* what;
    bool batches_signed;
    std::vector<v1::DeviceInfo> members;
    BatchForm form;
  };
  // A cluster that already settles signed batches decides the choice, even with a Linux computer
  // at version 0. Otherwise the lowest version among the computers counts: 2 or more gives Signed,
  // 1 gives Unsigned and 0 gives Wait. The Android, iOS and unspecified devices at 0 hold nothing
  // back, so a list of only these acts like an empty one.
  const Case cases[] = {
      {"the cluster settles signed batches", true, {device(PLATFORM_LINUX, 0)}, BatchForm::Signed},
      {"every computer reads signed batches",
       false,
       {device(PLATFORM_LINUX, 2), device(PLATFORM_WINDOWS, 3), device(PLATFORM_ANDROID, 0)},
       BatchForm::Signed},
      {"one computer reads only unsigned ones",
       false,
       {device(PLATFORM_LINUX, 2), device(PLATFORM_MACOS, 2), device(PLATFORM_WINDOWS, 1)},
       BatchForm::Unsigned},
      {"one computer reads none",
       false,
       {device(PLATFORM_LINUX, 2), device(PLATFORM_MACOS, 0)},
       BatchForm::Wait},
      {"no computer is described",
       false,
       {device(PLATFORM_IOS, 0), device(PLATFORM_UNSPECIFIED, 0)},
       BatchForm::Signed},
      {"no member at all", false, {}, BatchForm::Signed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_batch_form(c.batches_signed, c.members), c.form) << c.what;
}

TEST_F(Ring, SettlingCountsEachRequestOnceAndSharesItsTokensByLayers) {
  namespace cs = consensus::state;
  auto entry_of = [](std::vector<StoredReceipt> ring, std::vector<StoredReceipt> standby = {}) {
    v1::LedgerEntry e;
    for (auto& r : ring) e.receipts.push_back(r.signed_receipt);
    for (auto& r : standby) e.standby.push_back(r.signed_receipt);
    return e;
  };
  v1::LedgerBatch batch;
  // Request 1 has the receipts of both stages, request 2 the head's alone. That decides where the
  // head's 100 layer tokens go: to layer_tokens for the first, to unchecked_layer_tokens for the
  // second.
  batch.entries = {entry_of({receipt(head, 1), receipt(tail, 1)}), entry_of({receipt(head, 2)})};
  cs::Ledger ledger;
  apply_ledger_batch(ledger, batch);
  apply_ledger_batch(ledger, batch);  // counted before: nothing more
  const auto& h = ledger.earned.at(to_hex(head.id().bytes));
  const auto& t = ledger.earned.at(to_hex(tail.id().bytes));
  // The head runs 21 of the ring's 41 layers (its window and the output), the tail 20.
  EXPECT_EQ(h.layer_tokens, 100u);
  EXPECT_EQ(h.unchecked_layer_tokens, 100u);  // request 2 had the head's receipt alone
  EXPECT_EQ(h.requests, 2u);
  // A request pays its layer tokens x 1000 divided by the layers of all its stage receipts,
  // rounded down before the sum: 100,000 / 41 = 2439 for request 1 and 100,000 / 21 = 4761 for
  // request 2, together 7200.
  EXPECT_EQ(h.tokens_milli, 100'000u / 41 + 100'000u / 21);
  EXPECT_EQ(t.tokens_milli, 100'000u / 41);
  // Settled requests are recorded under their plan version; by this record the second application
  // finds both already counted.
  EXPECT_EQ(ledger.settled.at(3), (std::set<std::uint64_t>{1, 2}));

  // A standby whose spot checks failed over the tail's windows: the tail is credited a failed check
  // only.
  auto caught = receipt(spare, 5);
  caught.receipt.failed_checks = 1;
  caught.signed_receipt = sign_receipt(spare, caught.receipt);
  v1::LedgerBatch checked;
  checked.entries = {entry_of({receipt(head, 5), receipt(tail, 5)}, {caught})};
  apply_ledger_batch(ledger, checked);
  EXPECT_EQ(ledger.earned.at(to_hex(tail.id().bytes)).failed_checks, 1u);
  // Still the 100 of request 1: request 5 gives the tail no layer tokens, while the spare is
  // credited with its request.
  EXPECT_EQ(ledger.earned.at(to_hex(tail.id().bytes)).layer_tokens, 100u);
  EXPECT_EQ(ledger.earned.at(to_hex(spare.id().bytes)).requests, 1u);

  // Signed batches must fit their plan: its version known, the windows the plan gave, no more
  // layer tokens than the windows could run.
  std::map<std::uint64_t, cs::Known> known{{3, known_of_plan(plan)}};
  EXPECT_TRUE(entry_fits_plan(known, entry_of({receipt(head, 7), receipt(tail, 7)})));
  EXPECT_FALSE(entry_fits_plan({}, entry_of({receipt(head, 7), receipt(tail, 7)})));
  auto greedy = receipt(tail, 7);
  greedy.receipt.layer_tokens = 101;  // 20 layers x 5 tokens at most
  greedy.signed_receipt = sign_receipt(tail, greedy.receipt);
  EXPECT_FALSE(entry_fits_plan(known, entry_of({receipt(head, 7), greedy})));
  // The ledger is a fresh one, so its settled set holds only what this batch adds. Entries are
  // judged one by one: request 7 is refused and not recorded as settled, and request 8 in the same
  // batch still counts.
  cs::Ledger signed_ledger;
  v1::LedgerBatch mixed;
  mixed.entries = {entry_of({receipt(head, 7), greedy}),
                   entry_of({receipt(head, 8), receipt(tail, 8)})};
  apply_signed_ledger_batch(signed_ledger, mixed, known);
  EXPECT_EQ(signed_ledger.settled.at(3), (std::set<std::uint64_t>{8}));
}

TEST_F(Ring, SettledRequestsAreKeptForALimitedNumberOfPlans) {
  namespace cs = consensus::state;
  cs::Ledger ledger;
  for (std::uint64_t v = 10; v < 10 + kSettledPlanLimit; ++v) ledger.settled[v] = {1};
  v1::LedgerBatch older, newer;
  auto entry_of = [](StoredReceipt r) {
    v1::LedgerEntry e;
    e.receipts.push_back(r.signed_receipt);
    return e;
  };
  // Version 9 is below every version kept, and the ledger is already at its limit. Without a
  // lasting record of the request it could be credited again, so neither a settled set nor
  // earnings may appear.
  older.entries = {entry_of(receipt(head, 1, 9))};
  apply_ledger_batch(ledger, older);
  EXPECT_FALSE(ledger.settled.contains(9));
  EXPECT_TRUE(ledger.earned.empty());
  // The version has to lie above the highest one filled in, 9 + kSettledPlanLimit, to be a new
  // plan. It then pushes out the lowest, 10, and the count stays at the limit.
  newer.entries = {entry_of(receipt(head, 1, 5000))};
  apply_ledger_batch(ledger, newer);
  EXPECT_TRUE(ledger.settled.contains(5000));
  EXPECT_FALSE(ledger.settled.contains(10));
  EXPECT_EQ(ledger.settled.size(), kSettledPlanLimit);
}
