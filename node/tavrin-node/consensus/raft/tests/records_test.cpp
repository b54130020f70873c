// The stored and sent form of the Raft records, and start-up recovery from storage.
#include <gtest/gtest.h>

#include "tavrin/common/json_io.hpp"
#include "tavrin/consensus/raft/memory.hpp"
#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/wire.hpp"

namespace tavrin::consensus::raft {
namespace {

// Compares written records with exact JSON, reads JSON back into values, and then runs recover()
// over in-memory stores. The record tests use literal text, so a change in member order, spacing
// or escaping fails them even if reading would still work. The recovery tests share one path: fill
// the log, set the marks by hand, call recover, then check both the returned state and what
// recover did to the log and the machine. Two of them go on to start a Node from the returned
// state, to show that the two fit together.
LogId lid(std::uint64_t term, RaftId node, std::uint64_t index) {
  return LogId{{term, node}, index};
}

TEST(RaftRecords, CompactJsonForms) {
  const std::string l41 = R"({"leader_id":{"term":5,"node_id":7},"index":41})";
  // Node 9 is listed before node 2, yet the expected texts show 2 first, so the output follows id
  // order and not the order of insertion. The quote and the newline in the address check that
  // strings are escaped.
  Membership m{{{2, 9}}, {{9, {"b"}}, {2, {"a\"\n"}}}};
  Entry blank{lid(3, 7, 42), Blank{}};
  // The command is itself JSON text. The expected entry holds it as a nested object, not as a
  // quoted string, so a command must be valid JSON for the whole entry to be.
  Entry normal{lid(3, 7, 43), Normal{R"({"Signed":{"by":"ab","body":[1],"signature":[2]}})"}};
  Entry member{lid(0, 1, 0), m};
  SnapshotMeta meta;
  meta.last_log_id = lid(2, 1, 9);
  meta.last_membership = {lid(0, 1, 0), m};
  meta.snapshot_id = "9-1";

  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"log id", wire::text(lid(3, 7, 42)), R"({"leader_id":{"term":3,"node_id":7},"index":42})"},
      {"absent log id", wire::text(std::optional<LogId>{}), "null"},
      {"vote", wire::text(Vote{{5, 7}, true}),
       R"({"leader_id":{"term":5,"node_id":7},"committed":true})"},
      {"membership", wire::text(m),
       R"({"configs":[[2,9]],"nodes":{"2":{"addr":"a\"\n"},"9":{"addr":"b"}}})"},
      {"blank entry", wire::text(blank),
       R"({"log_id":{"leader_id":{"term":3,"node_id":7},"index":42},"payload":"Blank"})"},
      {"normal entry", wire::text(normal),
       R"({"log_id":{"leader_id":{"term":3,"node_id":7},"index":43},"payload":{"Normal":{"Signed":{"by":"ab","body":[1],"signature":[2]}}}})"},
      {"membership entry", wire::text(member),
       R"({"log_id":{"leader_id":{"term":0,"node_id":1},"index":0},"payload":{"Membership":{"configs":[[2,9]],"nodes":{"2":{"addr":"a\"\n"},"9":{"addr":"b"}}}}})"},
      {"snapshot meta", wire::text(meta),
       R"({"last_log_id":{"leader_id":{"term":2,"node_id":1},"index":9},"last_membership":{"log_id":{"leader_id":{"term":0,"node_id":1},"index":0},"membership":{"configs":[[2,9]],"nodes":{"2":{"addr":"a\"\n"},"9":{"addr":"b"}}}},"snapshot_id":"9-1"})"},
      {"heartbeat",
       wire::text(AppendEntriesRequest{Vote{{5, 7}, true}, lid(5, 7, 41), {}, lid(5, 7, 41)}),
       R"({"vote":{"leader_id":{"term":5,"node_id":7},"committed":true},"prev_log_id":)" + l41 +
           R"(,"entries":[],"leader_commit":)" + l41 + "}"},
      {"success", wire::text(AppendEntriesResponse::success()), R"("Success")"},
      {"partial success",
       wire::text(
           AppendEntriesResponse{AppendEntriesResponse::Kind::PartialSuccess, std::nullopt, {}}),
       R"({"PartialSuccess":null})"},
      {"higher vote", wire::text(AppendEntriesResponse::higher(Vote{{6, 2}, false})),
       R"({"HigherVote":{"leader_id":{"term":6,"node_id":2},"committed":false}})"},
      // A real vote request carries no pre-vote flag: it reads as it did before the flag existed.
      {"vote request", wire::text(VoteRequest{Vote{{6, 2}, false}, lid(5, 7, 41), false}),
       R"({"vote":{"leader_id":{"term":6,"node_id":2},"committed":false},"last_log_id":)" + l41 +
           "}"},
      {"pre-vote request", wire::text(VoteRequest{Vote{{6, 2}, false}, std::nullopt, true}),
       R"({"vote":{"leader_id":{"term":6,"node_id":2},"committed":false},"last_log_id":null,"pre_vote":true})"},
      {"vote answer", wire::text(VoteResponse{Vote{{6, 2}, false}, true, std::nullopt}),
       R"({"vote":{"leader_id":{"term":6,"node_id":2},"committed":false},"vote_granted":true,"last_log_id":null})"},
      {"snapshot chunk",
       wire::text(InstallSnapshotRequest{Vote{{5, 7}, true}, SnapshotMeta{}, 3, {123, 125}, true}),
       R"({"vote":{"leader_id":{"term":5,"node_id":7},"committed":true},"meta":{"last_log_id":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},"snapshot_id":""},"offset":3,"data":[123,125],"done":true})"},
      {"stopped", wire::text(Fatal::stopped()), R"("Stopped")"},
      {"storage failure",
       wire::text(Fatal::of(StorageError::io(ErrorSubject::log_index(4), ErrorVerb::Read,
                                             ErrorChain::of("LogIndexNotFound", "gone")))),
       R"({"StorageError":{"IO":{"source":{"subject":{"LogIndex":4},"verb":"Read","source":{"typ":"LogIndexNotFound","msg":"gone","source":null,"context":[],"backtrace":null},"backtrace":null}}}})"},
      {"defensive failure",
       wire::text(StorageError{
           DefensiveError{ErrorSubject::logs(), violation::LogsEmpty{}, std::nullopt}}),
       R"({"Defensive":{"source":{"subject":"Logs","violation":"LogsEmpty","backtrace":null}}})"},
      {"snapshot mismatch", wire::text(SnapshotError{SnapshotMismatch{{"9-1", 10}, {"9-1", 20}}}),
       R"({"APIError":{"SnapshotMismatch":{"expect":{"id":"9-1","offset":10},"got":{"id":"9-1","offset":20}}}})"},
  };
  // EXPECT, not ASSERT: one run reports each form that differs, and the name tells which.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The sizes the core bounds its calls with are the sizes of the texts.
  EXPECT_EQ(wire::entry_size(normal), wire::text(normal).size());
  // In the list form of the snapshot chunk case a byte takes one to three digits, so the size
  // depends on the values. 0 to 255 covers each width: 10 + 180 + 468 = 658 digits, with 255
  // commas and 2 brackets 915 characters.
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  std::string text;
  wire::write_bytes(text, all);
  EXPECT_EQ(wire::bytes_size(all.data(), all.size()), text.size());
  // No bytes still make an empty list, whose two brackets count. The null pointer goes with length
  // 0.
  EXPECT_EQ(wire::bytes_size(nullptr, 0), 2u);
}

TEST(RaftRecords, ReadBackWhatWasWritten) {
  // Two configs make this a joint membership, and node 2 votes in both. The first test only writes
  // a membership with a single config.
  Membership m{{{1, 2}, {2, 3}}, {{1, {"a"}}, {2, {"b"}}, {3, {"c"}}}};
  // One request carries the three payload kinds together. The commit id is 40 and the previous id
  // 41, so a reader that swapped the two would be caught.
  AppendEntriesRequest req{
      Vote{{5, 7}, true},
      lid(5, 7, 41),
      {Entry{lid(5, 7, 42), Blank{}},
       Entry{lid(5, 7, 43), Normal{R"({"Signed":{"by":"ab","body":[1,2],"signature":[]}})"}},
       Entry{lid(5, 7, 44), m}},
      lid(5, 7, 40)};
  auto back = json::from_json<AppendEntriesRequest>(json::to_json(req));
  ASSERT_TRUE(back) << back.error().message;
  // Equal texts cover the vote and both log ids. The entries are also compared as values on the
  // next line, which does not depend on the writer.
  EXPECT_EQ(json::to_json(*back), json::to_json(req));
  EXPECT_EQ(back->entries, req.entries);

  // Bytes 0 and 255 are the ends of the byte range. The offset is not zero and the chunk is not
  // the last, so neither field can pass by being left at a zero default.
  InstallSnapshotRequest chunk{Vote{{5, 7}, true},
                               SnapshotMeta{lid(5, 7, 9), {lid(1, 1, 3), m}, "9-2"},
                               7,
                               {0, 255, 123},
                               false};
  auto chunk_back = json::from_json<InstallSnapshotRequest>(json::to_json(chunk));
  ASSERT_TRUE(chunk_back) << chunk_back.error().message;
  EXPECT_EQ(json::to_json(*chunk_back), json::to_json(chunk));

  // Conflict appears here and not in the table of texts. PartialSuccess carries a log id here,
  // where the table has the null form.
  for (const auto& resp :
       {AppendEntriesResponse::success(), AppendEntriesResponse::conflict(),
        AppendEntriesResponse::higher(Vote{{6, 2}, false}),
        AppendEntriesResponse{AppendEntriesResponse::Kind::PartialSuccess, lid(1, 2, 3), {}}}) {
    auto r = json::from_json<AppendEntriesResponse>(json::to_json(resp));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, resp);
  }
}

TEST(RaftRecords, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // These readers report only whether the text was accepted. The cases therefore check which input
  // is refused, not which values come out of it.
  auto entry = [](const std::string& t) { return json::from_json<Entry>(t).has_value(); };
  auto resp = [](const std::string& t) {
    return json::from_json<AppendEntriesResponse>(t).has_value();
  };
  auto log_id = [](const std::string& t) { return json::from_json<LogId>(t).has_value(); };
  // A valid log id, placed in each entry case so that the payload alone decides whether the entry
  // is accepted.
  const std::string id = R"({"leader_id":{"term":3,"node_id":7},"index":42})";
  // Each row names its reader as a plain function pointer, which lets log ids, entries and answers
  // share one table. The + makes that conversion, and it works only while the lambdas capture
  // nothing.
  const std::vector<std::pair<Case, bool (*)(const std::string&)>> cases = {
      {{"members in any order", R"({"index":42,"leader_id":{"node_id":7,"term":3}})", true},
       +log_id},
      {{"unknown member skipped", R"({"leader_id":{"term":3,"node_id":7},"index":42,"via":[1]})",
        true},
       +log_id},
      {{"array form", R"([[3,7],42])", true}, +log_id},
      {{"missing member", R"({"leader_id":{"term":3,"node_id":7}})", false}, +log_id},
      {{"repeated member", R"({"leader_id":{"term":3,"node_id":7},"index":1,"index":2})", false},
       +log_id},
      {{"negative index", R"({"leader_id":{"term":3,"node_id":7},"index":-1})", false}, +log_id},
      {{"trailing newline", id + "\n", true}, +log_id},
      {{"second value", id + " {}", false}, +log_id},
      {{"blank", R"({"log_id":)" + id + R"(,"payload":"Blank"})", true}, +entry},
      {{"blank with null", R"({"log_id":)" + id + R"(,"payload":{"Blank":null}})", true}, +entry},
      {{"blank with content", R"({"log_id":)" + id + R"(,"payload":{"Blank":0}})", false}, +entry},
      {{"normal without content", R"({"log_id":)" + id + R"(,"payload":"Normal"})", false}, +entry},
      {{"unknown payload", R"({"log_id":)" + id + R"(,"payload":"Other"})", false}, +entry},
      {{"two kinds at once", R"({"log_id":)" + id + R"(,"payload":{"Blank":null,"Normal":1}})",
        false},
       +entry},
      {{"success", R"("Success")", true}, +resp},
      {{"partial success of nothing", R"({"PartialSuccess":null})", true}, +resp},
      {{"partial success as a name", R"("PartialSuccess")", false}, +resp},
      {{"ok is no response", R"("Ok")", false}, +resp},
  };
  for (const auto& [c, read] : cases) EXPECT_EQ(read(c.text), c.ok) << c.name;
}

// ---- start-up recovery ----

// A state machine that counts its batches.
struct CountingMachine : MemStateMachine {
  int batches = 0;
  StorageResult<void> apply_log_entries(std::span<const Entry> es) override {
    // Counted before the call is passed on, so a batch that fails counts too.
    ++batches;
    return MemStateMachine::apply_log_entries(es);
  }
};

// Puts entries straight into the map with both ends included: fill(log, 0, 200) makes 201 entries.
// All are of term 1 from node 1, and entry 7 carries the JSON string "c7" with its quotes. The
// vote and the commit and purge marks stay as they were.
void fill(MemLogStore& log, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i <= to; ++i)
    log.entries[i] = Entry{lid(1, 1, i), Normal{"\"c" + std::to_string(i) + "\""}};
}

TEST(RaftRecovery, EmptyStoreStartsFresh) {
  MemLogStore log;
  CountingMachine sm;
  auto st = recover(log, sm);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->vote, Vote{});
  EXPECT_FALSE(st->committed || st->purged || st->last_applied || st->snapshot);
  EXPECT_TRUE(st->entries.empty());
  // Recovery of an empty store must leave it empty: no vote, mark or snapshot is written on the
  // way.
  EXPECT_FALSE(log.vote || log.committed || log.purged || sm.snapshot);
  EXPECT_EQ(sm.batches, 0);
}

TEST(RaftRecovery, AppliesAgainWhatWasCommittedInChunks) {
  MemLogStore log;
  CountingMachine sm;
  fill(log, 0, 200);
  // Only the position is set, and the machine's command list stays empty. What it holds afterwards
  // is exactly what recover applied: 11 to 150, or 64 + 64 + 12 = 140 commands.
  sm.last_applied = lid(1, 1, 10);
  log.committed = lid(1, 1, 150);
  auto st = recover(log, sm);
  ASSERT_TRUE(st);
  EXPECT_EQ(sm.batches, 3);  // 11-74, 75-138, 139-150
  EXPECT_EQ(sm.commands.size(), 140u);
  EXPECT_EQ(sm.commands.front(), "\"c11\"");
  EXPECT_EQ(st->last_applied, lid(1, 1, 150));
  EXPECT_EQ(st->committed, lid(1, 1, 150));
  // Entries 151 to 200 lie above the commit mark. They are returned but not applied, since only a
  // leader can settle whether they commit.
  EXPECT_EQ(st->entries.size(), 201u);

  // A core started from it holds the whole log and applies nothing twice.
  Node n(1, Config{}, std::move(*st), 0);
  // The state was moved into the node, so from here on the checks read the node and not st.
  EXPECT_EQ(n.last_log_id(), lid(1, 1, 200));
  EXPECT_TRUE(n.take_actions().empty());
}

TEST(RaftRecovery, CommitMarkBeyondTheLogStopsTheStartWhereTheLogEnds) {
  MemLogStore log;
  CountingMachine sm;
  fill(log, 0, 100);
  sm.last_applied = lid(1, 1, 10);
  // The commit mark claims 20 entries more than the log holds. The chunk 11-74 is complete, but
  // the next one runs past 100 and fails as a whole, so 75 to 100 are not applied although they
  // exist.
  log.committed = lid(1, 1, 120);
  auto st = recover(log, sm);
  ASSERT_FALSE(st);
  // std::get throws if the error is of another kind, which also fails the test.
  const auto& io = std::get<StorageIoError>(st.error().error);
  EXPECT_EQ(io.subject.kind, ErrorSubject::Kind::LogIndex);
  EXPECT_EQ(io.subject.index, 101u);
  EXPECT_EQ(st.error().message(),
            "failed to read the log at index 101 (the log has no entry at index 101)");
  EXPECT_EQ(sm.last_applied, lid(1, 1, 74));  // the chunk before was applied and stays
}

TEST(RaftRecovery, LogEndingBelowTheAppliedPositionIsPurgedAndSnapshotted) {
  MemLogStore log;
  CountingMachine sm;
  fill(log, 0, 40);
  // The machine is ahead of the log: 41 to 100 are applied but no longer there as entries. New
  // entries after 100 would leave a gap, so the log is purged up to 100 and a snapshot stands in
  // for the missing part.
  sm.last_applied = lid(1, 1, 100);
  auto st = recover(log, sm);
  ASSERT_TRUE(st);
  EXPECT_EQ(log.purged, lid(1, 1, 100));
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(st->purged, lid(1, 1, 100));
  ASSERT_TRUE(st->snapshot);
  EXPECT_EQ(st->snapshot->meta.snapshot_id, "100-1");
  Node n(1, Config{}, std::move(*st), 0);
  // With no entries left, the purge mark alone gives the node its last position.
  EXPECT_EQ(n.last_log_id(), lid(1, 1, 100));

  // The next start finds the snapshot and builds none.
  ASSERT_TRUE(recover(log, sm));
  // The machine counts the snapshots it builds. Still 1 after two starts means the second one
  // reused the first.
  EXPECT_EQ(sm.snapshots, 1u);
}

TEST(RaftRecovery, LogWithoutItsFirstEntryStopsTheStart) {
  MemLogStore log;
  CountingMachine sm;
  // The log begins at 1 and no purge mark accounts for entry 0. Nothing is committed or applied
  // either, so the failure comes from checking the log itself and not from applying it.
  fill(log, 1, 5);
  auto st = recover(log, sm);
  ASSERT_FALSE(st);
  EXPECT_EQ(std::get<StorageIoError>(st.error().error).subject.index, 0u);
}

}  // namespace
}  // namespace tavrin::consensus::raft
