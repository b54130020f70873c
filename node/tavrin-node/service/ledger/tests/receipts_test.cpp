// Signing and checking work receipts, the windows a receipt names, and the receipt store's bound.
#include <gtest/gtest.h>

#include "tavrin/service/ledger/receipts.hpp"

using namespace tavrin;
using namespace tavrin::service::ledger;

namespace {

// No plan is given, so these receipts have plan version 0, no model and no windows, which signing
// and verifying do not need.
v1::WorkReceipt receipt_of(const network::NodeKey& key, std::uint64_t request) {
  return build_receipt(key.id(), request,
                       {.layer_tokens = 40, .tokens_received = 2, .tokens_sent = 2}, std::nullopt,
                       {}, 1'000);
}

v1::PlacementPlan two_stage_plan(const NodeId& head, const NodeId& tail, const NodeId& replica) {
  v1::PlacementPlan plan;
  plan.version = 7;
  auto& model = plan.model.emplace();
  model.layer_count = 40;
  model.blake3 = Bytes(32, 0xab);
  for (auto [node, begin, end] : {std::tuple{head, 0u, 20u}, std::tuple{tail, 20u, 40u}}) {
    auto& s = plan.stages.emplace_back();
    s.node.emplace().ed25519_public_key = Bytes(node.bytes.begin(), node.bytes.end());
    s.layer_begin = begin;
    s.layer_end = end;
  }
  auto& r = plan.replicas.emplace_back();
  r.node.emplace().ed25519_public_key = Bytes(replica.bytes.begin(), replica.bytes.end());
  r.layer_begin = 20;
  r.layer_end = 40;
  return plan;
}

}  // namespace

TEST(Receipts, TheSignedBytesAreTheTextDirectlyFollowedByTheReceipt) {
  auto key = network::NodeKey::generate();
  auto signed_receipt = sign_receipt(key, receipt_of(key, 5));
  auto text = receipt_signed_text(signed_receipt.receipt);
  // 17 is the length of "tavrin receipt v1"; no terminator or separator stands between it and the
  // receipt's bytes.
  ASSERT_EQ(text.size(), 17 + signed_receipt.receipt.size());
  EXPECT_EQ(std::string(text.begin(), text.begin() + 17), "tavrin receipt v1");
  EXPECT_TRUE(network::verify_signature(key.id(), text, signed_receipt.signature));
  // The same two parts with a line feed between them must not verify: signer and checker have to
  // agree on the text byte for byte.
  Bytes with_line_feed(text.begin(), text.begin() + 17);
  with_line_feed.push_back('\n');
  with_line_feed.insert(with_line_feed.end(), signed_receipt.receipt.begin(),
                        signed_receipt.receipt.end());
  EXPECT_FALSE(network::verify_signature(key.id(), with_line_feed, signed_receipt.signature));

  auto checked = verify_receipt(signed_receipt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->request, 5u);
  EXPECT_EQ(checked->layer_tokens, 40u);
}

TEST(Receipts, VerificationFaults) {
  auto key = network::NodeKey::generate();
  auto other = network::NodeKey::generate();
  auto short_node = receipt_of(key, 1);
  // The key is shortened before signing, so the signature matches the bytes and only the length of
  // the node is wrong.
  short_node.node->ed25519_public_key.pop_back();
  auto no_node = receipt_of(key, 1);
  no_node.node.reset();
  auto short_signature = sign_receipt(key, receipt_of(key, 1));
  short_signature.signature.pop_back();
  v1::SignedReceipt garbage;
  garbage.receipt = {0xff, 0xff, 0xff};
  garbage.signature = Bytes(64, 0);

  struct Case {
    const char* what;
    v1::SignedReceipt receipt;
    ReceiptFault fault;
  };
  // A receipt is decoded first, then its node is checked and then the signature, since the key for
  // the signature comes from the decoded receipt. The garbage has a signature of the full 64 bytes
  // and is still reported as Decode.
  const Case cases[] = {
      {"a 31-byte node, well signed", sign_receipt(key, short_node), ReceiptFault::Node},
      {"no node", sign_receipt(key, no_node), ReceiptFault::Node},
      {"signed by another key than its node's", sign_receipt(other, receipt_of(key, 1)),
       ReceiptFault::Signature},
      {"a 63-byte signature", short_signature, ReceiptFault::Signature},
      {"bytes that do not decode", garbage, ReceiptFault::Decode},
  };
  for (const auto& c : cases) {
    auto checked = verify_receipt(c.receipt);
    // The error may be read only when there is no value, so a receipt that verifies has to end the
    // test here.
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.fault) << c.what;
  }
}

TEST(Receipts, AListGivesTheFirstFaultOrEveryReceiptInOrder) {
  auto key = network::NodeKey::generate();
  std::vector<v1::SignedReceipt> list{sign_receipt(key, receipt_of(key, 1)),
                                      sign_receipt(key, receipt_of(key, 2)),
                                      sign_receipt(key, receipt_of(key, 3))};
  auto all = verify_receipt_list(list);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].request, 3u);

  // One flipped bit gives the second receipt a bad signature. The whole list then fails with that
  // fault, and the good first receipt is not returned.
  list[1].signature[5] ^= 1;
  list[2].receipt = {0xff};  // a different fault, never reached
  auto broken = verify_receipt_list(list);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ReceiptFault::Signature);
}

TEST(Receipts, WhatAReceiptNamesOfThePlan) {
  auto head = network::NodeKey::generate().id();
  auto tail = network::NodeKey::generate().id();
  auto replica = network::NodeKey::generate().id();
  auto stranger = network::NodeKey::generate().id();
  auto plan = two_stage_plan(head, tail, replica);

  // The numbers are pairs of begin and end. The head has its own layers, 0 to 20, and also the
  // output, counted as one more layer after the model's 40: 40 to 41.
  EXPECT_EQ(node_windows(plan, head), (std::vector<std::uint32_t>{0, 20, 40, 41}));
  EXPECT_EQ(node_windows(plan, tail), (std::vector<std::uint32_t>{20, 40}));
  EXPECT_EQ(node_windows(plan, replica), (std::vector<std::uint32_t>{20, 40}));
  EXPECT_TRUE(node_windows(plan, stranger).empty());
  // With the edge at 1 the output window no longer belongs to the head, and its own layers remain.
  plan.edge = 1;
  EXPECT_EQ(node_windows(plan, head), (std::vector<std::uint32_t>{0, 20}));
  plan.edge = 0;
  // With a single stage left, the head's window covers the whole model and the output, 0 to 41,
  // although the stage itself still ends at layer 20.
  plan.stages.pop_back();
  EXPECT_EQ(node_windows(plan, head), (std::vector<std::uint32_t>{0, 41}));

  const auto windows = node_windows(plan, head);
  // The version and the model are taken from the plan, but the windows are the ones the caller
  // passes in.
  auto with_plan = build_receipt(head, 9, {.checks = 4, .failed_checks = 1}, plan, windows, 77);
  EXPECT_EQ(with_plan.plan_version, 7u);
  EXPECT_EQ(with_plan.model, Bytes(32, 0xab));
  EXPECT_EQ(with_plan.window_bounds, windows);
  EXPECT_EQ(with_plan.checks, 4u);
  EXPECT_EQ(with_plan.failed_checks, 1u);
  EXPECT_EQ(with_plan.unix_ms, 77);

  auto without = build_receipt(head, 9, {}, std::nullopt, {}, 77);
  EXPECT_EQ(without.plan_version, 0u);
  EXPECT_TRUE(without.model.empty());
  EXPECT_TRUE(without.window_bounds.empty());
}

TEST(Receipts, TheStoreDropsItsOldestBeyondTenThousand) {
  auto key = network::NodeKey::generate();
  auto one = sign_receipt(key, receipt_of(key, 0));
  std::deque<StoredReceipt> store;
  // The receipts are numbered from 0 to the limit, one more than fit, so adding the last drops
  // number 0: the front is then 1 and the back is the limit. One signed receipt serves for all,
  // because the store does not compare it with the decoded receipt beside it.
  for (std::uint64_t i = 0; i < kReceiptStoreLimit + 1; ++i) {
    v1::WorkReceipt r;
    r.request = i;
    record_receipt(store, one, r);
  }
  ASSERT_EQ(store.size(), kReceiptStoreLimit);
  EXPECT_EQ(store.front().receipt.request, 1u);
  EXPECT_EQ(store.back().receipt.request, kReceiptStoreLimit);
}
