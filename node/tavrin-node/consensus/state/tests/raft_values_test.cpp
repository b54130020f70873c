/*
 * Pins the JSON forms of the state-machine record and of the values stored beside it: what an
 * empty record writes, which texts read back, and the message for each refused one. The first test
 * writes a record, reads it back, then tries altered texts; the second reads log ids, a vote and a
 * snapshot on their own.
 */
#include <gtest/gtest.h>

#include "tavrin/consensus/raft/wire.hpp"

#include "tavrin/common/json_testing.hpp"
#include "tavrin/consensus/state/raft_values.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state;
using json::bare;

namespace {
const std::string kNoMembership = R"({"log_id":null,"membership":{"configs":[],"nodes":{}}})";
}  // namespace

TEST(Machine, EmptyRecordAndReading) {
  Machine m;
  const std::string text = machine_to_json(m);
  // A search from the back starting at position 0 can match only there, so the result 0 means the
  // text begins with this prefix.
  EXPECT_EQ(
      text.rfind(
          R"({"last_applied":null,"membership":)" + kNoMembership + R"(,"agreed":{"name":"",)", 0),
      0u);
  EXPECT_EQ(text.substr(text.size() - 15), R"(,"snapshots":0})");
  auto back = parse_machine_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);

  const std::string agreed = agreed_to_json(empty_cluster_state());
  // Keys come in another order, `last_applied` is absent and `extra` is unknown: all of that is
  // accepted, while a missing `snapshots` is refused below.
  auto no_last = parse_machine_json(
      R"({"snapshots":3,"agreed":)" + agreed +
      R"(,"membership":{"log_id":null,"membership":{"configs":[[1]],"nodes":{"1":{"addr":"a"}}}},"extra":[[]]})");
  ASSERT_TRUE(no_last) << no_last.error().message;
  EXPECT_FALSE(no_last->last_applied);
  EXPECT_EQ(no_last->membership.membership.nodes.at(1).addr, "a");
  EXPECT_EQ(
      bare(parse_machine_json(R"({"agreed":)" + agreed + R"(,"membership":)" + kNoMembership + "}")
               .error()
               .message),
      "missing field `snapshots`");
  EXPECT_EQ(bare(parse_machine_json("[null," + kNoMembership + "," + agreed + "]").error().message),
            "invalid length 3, expected struct Machine with 4 elements");
  EXPECT_EQ(bare(parse_machine_json(text + text).error().message), "trailing characters");
  EXPECT_EQ(bare(parse_machine_json("5").error().message),
            "invalid type: integer `5`, expected struct Machine");

  m.last_applied = consensus::raft::LogId{{2, 9}, 7};
  m.snapshots = 1;
  // The id is the applied index, then the snapshot count plus one: index 7 and count 1 give "7-2".
  // With nothing applied, the index counts as 0.
  EXPECT_EQ(next_snapshot_id(m), "7-2");
  EXPECT_EQ(next_snapshot_id(Machine{}), "0-1");
}

TEST(Machine, MetaValues) {
  auto committed = json::from_json<std::optional<consensus::raft::LogId>>("null");
  ASSERT_TRUE(committed);
  EXPECT_FALSE(*committed);  // a stored null, told apart from an absent key by the caller
  auto c = json::from_json<std::optional<consensus::raft::LogId>>(
      R"({"leader_id":{"term":1,"node_id":2},"index":3})");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->index, 3u);
  EXPECT_EQ(json::from_json<consensus::raft::LogId>("[[1,2],3]")->leader_id.node_id, 2u);
  // Without the optional around it, a log id refuses null.
  EXPECT_FALSE(json::from_json<consensus::raft::LogId>("null"));
  EXPECT_EQ(json::refusal<consensus::raft::Vote>(
                R"({"leader_id":{"term":1,"node_id":-2},"committed":true})"),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(bare(parse_stored_snapshot_json(R"({"meta":{"last_log_id":null,"last_membership":)" +
                                            kNoMembership + R"(,"snapshot_id":"1-1"}})")
                     .error()
                     .message),
            "missing field `data`");
}
