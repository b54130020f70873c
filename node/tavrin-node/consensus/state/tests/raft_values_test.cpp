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

Result<RaftFailure> read_failure(std::string_view text, bool api) {
  return json::read_document(text, [api](json::Reader& r) -> Result<RaftFailure> {
    RaftFailure f;
    if (auto ok = read_raft_failure(r, f, api); !ok) return std::unexpected(ok.error());
    return f;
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

TEST(RaftErrors, KindsAndRecords) {
  auto halt = [](std::string_view t) { return read<RaftHalt>(t); };
  EXPECT_EQ(*halt(R"("Stopped")"), RaftHalt(halt::Stopped{}));
  EXPECT_EQ(*halt(R"({"Stopped":null})"), RaftHalt(halt::Stopped{}));
  EXPECT_EQ(bare(halt(R"({"Stopped":0})").error().message), "invalid type: integer `0`, expected unit");
  EXPECT_EQ(bare(halt(R"("StorageError")").error().message), "invalid type: unit variant, expected newtype variant");
  EXPECT_TRUE(bare(halt(R"("Halted")").error().message).starts_with("unknown variant `Halted`, expected one of `StorageError`"));

  EXPECT_TRUE(read<StoreViolation>(R"("LogsEmpty")"));
  EXPECT_FALSE(read<StoreViolation>(R"("DirtyLog")"));
  auto nf = read<StoreViolation>(R"({"LogIndexNotFound":{"want":5,"extra":1}})");
  ASSERT_TRUE(nf) << nf.error().message;
  EXPECT_EQ(std::get<violation::LogIndexNotFound>(*nf), (violation::LogIndexNotFound{5, std::nullopt}));
  EXPECT_EQ(std::get<subject::Snapshot>(*read<FailureSubject>(R"({"Snapshot":null})")).mark, std::nullopt);
  for (auto bare_name : {R"("Snapshot")", R"("Log")", R"("LogIndex")", R"("Apply")"})
    EXPECT_FALSE(read<FailureSubject>(bare_name)) << bare_name;

  EXPECT_EQ(bare(read<StoreIoFailure>(R"({"subject":"Store","source":{"msg":"m","context":[]}})").error().message),
            "missing field `verb`");
  auto chain = read<ErrorChain>(R"({"msg":"m","context":[]})");
  ASSERT_TRUE(chain);
  EXPECT_FALSE(chain->typ || chain->source || chain->backtrace);
  EXPECT_EQ(bare(read<ErrorChain>(R"({"msg":"m"})").error().message), "missing field `context`");
  EXPECT_FALSE(read<StoreFailure>(R"({"IO":{"source":{}},"Defensive":{"source":{}}})"));
  EXPECT_FALSE(read<LogId>(R"({"leader_id":{"term":1.5,"node_id":1},"index":1})"));

  EXPECT_FALSE(read_failure(R"({"APIError":null})", false));
  EXPECT_TRUE(read_failure(R"({"APIError":{"any":"thing"}})", true));

  // A failure built by the store round-trips through its JSON form.
  ErrorChain cause;
  cause.typ = "ignored";
  cause.msg = "disk full";
  RaftFailure f{RaftHalt(halt::StorageError{StoreFailure(
      store_failure(subject::Log{LogId{{1, 2}, 3}}, FailureVerb::Write, StoreErrorKind::Storage, "put failed", cause))})};
  std::string text = json::to_json(f);
  EXPECT_EQ(text,
            R"({"Fatal":{"StorageError":{"IO":{"source":{"subject":{"Log":{"leader_id":{"term":1,"node_id":2},"index":3}},)"
            R"("verb":"Write","source":{"typ":"StorageError","msg":"put failed","source":{"typ":null,"msg":"disk full",)"
            R"("source":null,"context":[],"backtrace":null},"context":[],"backtrace":null},"backtrace":null}}}}})");
  auto back = read_failure(text, false);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
  // A very long line of causes is refused, not followed down the stack.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"msg":"m","context":[],"source":)";
  deep += "null";
  for (int i = 0; i < 200; ++i) deep += "}";
  EXPECT_EQ(bare(read<ErrorChain>(deep).error().message), "recursion limit exceeded");
}
