#include <gtest/gtest.h>

#include "tavrin/consensus/raft_values.hpp"

using namespace tavrin;
using namespace tavrin::consensus;

namespace {
std::string bare(const std::string& message) { return message.substr(0, message.rfind(" at line ")); }

template <class T>
Result<T> read(std::string_view text) {
  // The error values are variants whose alternatives live in nested namespaces, so name the
  // readers' namespace here.
  return json::read_document(text, [](json::Reader& r) -> Result<T> {
    T v{};
    if (auto ok = consensus::read_json(r, v); !ok) return std::unexpected(ok.error());
    return v;
  });
}
}  // namespace

TEST(Machine, EmptyRecordAndReading) {
  Machine m = empty_machine();
  const std::string text = save_machine_json(m);
  EXPECT_EQ(text.rfind(R"({"last_applied":null,"membership":{"log_id":null,"membership":{}},"agreed":{"name":"",)", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 15), R"(,"snapshots":0})");
  auto back = read_machine(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);

  const std::string agreed = agreed_to_json(empty_cluster_state());
  auto no_last = read_machine(R"({"snapshots":3,"agreed":)" + agreed + R"(,"membership":{"log_id":null,"membership":{"x":[1]}},"extra":[[]]})");
  ASSERT_TRUE(no_last) << no_last.error().message;
  EXPECT_FALSE(no_last->last_applied);
  EXPECT_EQ(no_last->membership.membership.dump(), R"({"x":[1]})");
  EXPECT_EQ(bare(read_machine(R"({"agreed":)" + agreed + R"(,"membership":{"log_id":null,"membership":{}}})").error().message),
            "missing field `snapshots`");
  EXPECT_EQ(bare(read_machine("[null,{\"log_id\":null,\"membership\":{}}," + agreed + "]").error().message),
            "invalid length 3, expected struct Machine with 4 elements");
  EXPECT_EQ(bare(read_machine(text + text).error().message), "trailing characters");
  EXPECT_EQ(bare(read_machine("5").error().message), "invalid type: integer `5`, expected struct Machine");

  m.last_applied = LogId{{2, 9}, 7};
  m.snapshots = 1;
  EXPECT_EQ(next_snapshot_id(m), "7-2");
  EXPECT_EQ(next_snapshot_id(empty_machine()), "0-1");
}

TEST(Machine, MetaValues) {
  auto committed = decode_committed("null");
  ASSERT_TRUE(committed);
  EXPECT_FALSE(*committed);  // a stored null, told apart from an absent key by the caller
  auto c = decode_committed(R"({"leader_id":{"term":1,"node_id":2},"index":3})");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->index, 3u);
  EXPECT_EQ(decode_purged("[[1,2],3]")->leader_id.node_id, 2u);
  EXPECT_FALSE(decode_purged("null"));
  EXPECT_EQ(bare(decode_vote(R"({"leader_id":{"term":1,"node_id":-2},"committed":true})").error().message),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(bare(decode_snapshot(R"({"meta":{"last_log_id":null,"last_membership":{"log_id":null,"membership":{}},"snapshot_id":"1-1"}})")
                     .error()
                     .message),
            "missing field `data`");
}
