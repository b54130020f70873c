// Start-up recovery of the Raft core from the store file, in each state a stop can leave it in.
#include "store_fixture.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary
namespace {

using namespace testing;
using RaftRecoveryTest = StoreTest;

// Entries from..to, with the cluster key's n-th signed change at index n for n below `changes`.
std::vector<Entry> log_of(std::uint64_t from, std::uint64_t to, std::uint64_t changes = 0) {
  // Both bounds are included, so log_of(0, 200, 160) gives 201 entries: signed changes at 0 to 159
  // and blanks at 160 to 200. With `changes` left at 0 every entry is blank.
  std::vector<Entry> out;
  for (std::uint64_t i = from; i <= to; ++i)
    out.push_back(i < changes ? normal(i, signed_name_command(i, "c" + std::to_string(i)))
                              : blank(i));
  return out;
}

// Saves a new applied position and leaves the agreed state and the log as they are, so a test can
// set a position that the log does not reach.
void set_applied(RaftStore& s, std::optional<LogId> applied) {
  Machine m = s.current_machine();
  m.last_applied = applied;
  ASSERT_TRUE(s.save_machine(m));
}

TEST_F(RaftRecoveryTest, AnEmptyStoreStartsFromNothingAndWritesNothing) {
  RaftStore& s = open();
  auto st = recover(s, s).value();
  EXPECT_EQ(st.vote, Vote{});
  EXPECT_EQ(st.committed, std::nullopt);
  EXPECT_EQ(st.purged, std::nullopt);
  EXPECT_TRUE(st.entries.empty());
  EXPECT_EQ(st.applied_membership, LoggedMembership{});
  EXPECT_EQ(st.snapshot, nullptr);
  // The store is closed before the raw look at the file, which then shows that recovery left no
  // meta record behind.
  close();
  RawFile raw(file());
  EXPECT_EQ(raw.meta_count(), 0u);
}

TEST_F(RaftRecoveryTest, CommittedEntriesThatWereNotAppliedAreAppliedAgain) {
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(log_of(0, 200, 160)));
  // Applied stops at 10 and the commit mark is 150, so recovery has 11 to 150 to apply. Entries
  // 151 to 200 stay in the log without being applied.
  ASSERT_TRUE(s.apply_log_entries(log_of(0, 10, 160)));
  ASSERT_TRUE(s.write_committed(lid(1, 1, 150)));
  ASSERT_TRUE(s.write_vote(Vote{{1, 1}, true}));

  RaftStore& r = open();
  auto st = recover(r, r).value();
  EXPECT_EQ(st.vote, (Vote{{1, 1}, true}));
  EXPECT_EQ(st.committed, lid(1, 1, 150));
  EXPECT_EQ(st.last_applied, lid(1, 1, 150));
  EXPECT_EQ(st.entries.size(), 201u);
  Machine m = r.current_machine();
  EXPECT_EQ(m.last_applied, lid(1, 1, 150));
  // Indexes 0 to 150 each carry one change, which makes 151, and the last name is that of index
  // 150.
  EXPECT_EQ(m.agreed.changes, 151u);
  EXPECT_EQ(m.agreed.name, "c150");
  EXPECT_EQ(*feed().agreed.latest(), m.agreed);
  // The commit mark itself is not rewritten, and an applied position above it stands.
  EXPECT_EQ(r.read_committed().value(), lid(1, 1, 150));
  // With the mark lowered to 20 and 150 already applied, recovery reports the higher of the two as
  // committed.
  ASSERT_TRUE(r.write_committed(lid(1, 1, 20)));
  RaftStore& again = open();
  EXPECT_EQ(recover(again, again).value().committed, lid(1, 1, 150));
}

TEST_F(RaftRecoveryTest, ACommitMarkBeyondTheLogStopsTheStartAfterTheChunksThatCouldBeApplied) {
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(log_of(0, 100, 101)));
  ASSERT_TRUE(s.apply_log_entries(log_of(0, 10, 101)));
  ASSERT_TRUE(s.write_committed(lid(1, 1, 120)));

  RaftStore& r = open();
  auto st = recover(r, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(io_error(st.error()).verb, ErrorVerb::Read);
  // The first chunk holds 64 entries, 11 to 74. The next one needs entries up to 120 but the log
  // ends at 100, so none of it is applied, not even 75 to 100, which are there.
  EXPECT_EQ(r.current_machine().last_applied, lid(1, 1, 74));  // 11..74 applied and saved
  EXPECT_EQ(r.current_machine().agreed.changes, 75u);

  // Once the missing entries are there, the next start goes on from 75.
  ASSERT_TRUE(r.append_log_entries(log_of(101, 120)));
  RaftStore& again = open();
  ASSERT_TRUE(recover(again, again));
  EXPECT_EQ(again.current_machine().last_applied, lid(1, 1, 120));
  // The entries added for 101 to 120 are blank, so only indexes 0 to 100 count as changes.
  EXPECT_EQ(again.current_machine().agreed.changes, 101u);
}

TEST_F(RaftRecoveryTest, ALogThatEndsBelowTheAppliedPositionIsPurgedAndSnapshotted) {
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(log_of(0, 40)));
  set_applied(s, lid(2, 1, 100));

  RaftStore& r = open();
  auto st = recover(r, r).value();
  EXPECT_EQ(st.purged, lid(2, 1, 100));
  EXPECT_TRUE(st.entries.empty());
  ASSERT_NE(st.snapshot, nullptr);
  // The id joins the applied index, 100, to the machine's snapshot count, 1.
  EXPECT_EQ(st.snapshot->meta.snapshot_id, "100-1");
  EXPECT_EQ(r.read_purged().value(), lid(2, 1, 100));
  EXPECT_TRUE(r.read_log_entries(0, 1000).value().empty());
  EXPECT_EQ(r.current_machine().snapshots, 1u);

  // The next start finds the snapshot and builds none.
  RaftStore& again = open();
  auto st2 = recover(again, again).value();
  EXPECT_EQ(st2.snapshot->meta.snapshot_id, "100-1");
  EXPECT_EQ(again.current_machine().snapshots, 1u);
  auto state = again.read_log_state().value();
  // With no entries left, the last log id comes from the purge mark.
  EXPECT_EQ(state.last_log_id, lid(2, 1, 100));
}

TEST_F(RaftRecoveryTest, APurgedLogWithoutSnapshotGetsOneAndEntriesMustStartAtZeroOtherwise) {
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(log_of(1, 30)));
  RaftStore& r = open();
  auto st = recover(r, r);
  ASSERT_FALSE(st);  // no entry at 0 and no purge mark
  EXPECT_EQ(io_error(st.error()).subject.kind, ErrorSubject::Kind::LogIndex);
  EXPECT_EQ(io_error(st.error()).subject.index, 0u);

  // Entry 0 goes straight to the machine and never into the log. The purge through 5 then sets the
  // mark that lets a log starting at 6 pass recovery.
  ASSERT_TRUE(r.apply_log_entries(log_of(0, 9)));
  ASSERT_TRUE(r.write_committed(lid(1, 1, 9)));
  ASSERT_TRUE(r.purge_log_through(lid(1, 1, 5)));
  RaftStore& again = open();
  auto ok = recover(again, again).value();
  EXPECT_EQ(ok.purged, lid(1, 1, 5));
  EXPECT_EQ(indexes(ok.entries).front(), 6u);
  ASSERT_NE(ok.snapshot, nullptr);
  // The snapshot is taken at the applied position, 9, not at the purge mark, 5, so entries 6 to 9
  // are in both the snapshot and the log.
  EXPECT_EQ(ok.snapshot->meta.snapshot_id, "9-1");
}

}  // namespace
}  // namespace tavrin::consensus::store
