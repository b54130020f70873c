// The Raft store on a real file: its records, log reads and writes, the state-machine record, the
// apply of committed entries and snapshots, each checked after reopening where it matters.
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "tavrin/consensus/state/signing.hpp"

#include "store_fixture.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary
namespace {

using namespace testing;
using RaftStoreTest = StoreTest;

// ---- open ----

TEST_F(RaftStoreTest, NewFileHasBothTablesAndNoKeysUntilTheFirstWrite) {
  RaftStore& s = open();
  EXPECT_EQ(s.current_machine(), Machine{});
  EXPECT_EQ(*feed().agreed.latest(), consensus::state::empty_cluster_state());
  EXPECT_FALSE(feed().agreed.has_changed());
  EXPECT_EQ(s.read_vote().value(), std::nullopt);
  EXPECT_EQ(s.read_committed().value(), std::nullopt);
  auto st = s.read_log_state().value();
  EXPECT_EQ(st.purged, std::nullopt);
  EXPECT_EQ(st.last_log_id, std::nullopt);
  EXPECT_EQ(s.read_current_snapshot().value(), std::nullopt);
  close();
  // The counts are taken after the reads above, so they show that neither opening nor reading
  // writes a record.
  RawFile raw(file());
  EXPECT_EQ(raw.meta_count(), 0u);
  EXPECT_EQ(raw.log_count(), 0u);
}

TEST_F(RaftStoreTest, EverySavedValueIsThereAfterAReopen) {
  RaftStore& s = open();
  Vote vote{{4, 2}, true};
  ASSERT_TRUE(s.write_vote(vote));
  ASSERT_TRUE(s.write_committed(lid(4, 2, 9)));
  // These entries carry node 1 while the marks around them carry node 2. That tells the sources
  // apart after the reopen: the last log id (4, 1, 12) can only come from the stored entry, and
  // (4, 2, 3) only from the purge mark.
  ASSERT_TRUE(s.append_log_entries(blanks(0, 12, 4)));
  ASSERT_TRUE(s.purge_log_through(lid(4, 2, 3)));
  // Indexes 0 and 1 are already purged from the log here. Applying works on the entries it is
  // handed and does not look them up.
  std::vector<Entry> batch = {normal(0, set_name_command("home")),
                              {lid(4, 2, 1), membership_of({1, 2})}};
  ASSERT_TRUE(s.apply_log_entries(batch));
  // Building raises the snapshot counter in the machine, so the copy to compare with is taken
  // afterwards.
  auto snap = s.build_cluster_snapshot().value();
  Machine before = s.current_machine();

  // This closes the first store, so `s` must not be used from here on; the copies taken above
  // stand in for it.
  RaftStore& r = open();
  EXPECT_EQ(r.read_vote().value(), vote);
  EXPECT_EQ(r.read_committed().value(), lid(4, 2, 9));
  auto st = r.read_log_state().value();
  EXPECT_EQ(st.purged, lid(4, 2, 3));
  EXPECT_EQ(st.last_log_id, lid(4, 1, 12));
  EXPECT_EQ(indexes(r.read_log_entries(0, 100).value()),
            (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.current_machine(), before);
  EXPECT_EQ(r.current_machine().agreed.name, "home");
  EXPECT_EQ(*feed().agreed.latest(), before.agreed);
  auto again = r.read_current_snapshot().value().value();
  EXPECT_EQ(again.meta, snap.meta);
  EXPECT_EQ(again.data, snap.data);
}

// ---- records as stored ----

TEST_F(RaftStoreTest, RecordsAreStoredAsCompactJson) {
  RaftStore& s = open();
  ASSERT_TRUE(s.write_vote(Vote{{3, 7}, false}));
  // Writing no mark still stores a value, the text null, instead of leaving the key out.
  ASSERT_TRUE(s.write_committed(std::nullopt));
  ASSERT_TRUE(s.append_log_entries(
      std::vector<Entry>{{lid(3, 7, 42), Blank{}}, {lid(3, 7, 43), membership_of({9, 2})}}));
  // The mark at 40 lies below both entries, so the purge writes its record and removes neither of
  // them.
  ASSERT_TRUE(s.purge_log_through(lid(2, 1, 40)));
  close();
  RawFile raw(file());
  EXPECT_EQ(raw.meta("vote"), R"({"leader_id":{"term":3,"node_id":7},"committed":false})");
  EXPECT_EQ(raw.meta("committed"), "null");
  EXPECT_EQ(raw.meta("purged"), R"({"leader_id":{"term":2,"node_id":1},"index":40})");
  EXPECT_EQ(raw.log(42),
            R"({"log_id":{"leader_id":{"term":3,"node_id":7},"index":42},"payload":"Blank"})");
  std::string m = raw.log(43).value();
  // Voters come out in ascending order whatever order they were given in, here {9, 2} as [2,9],
  // and node ids become text keys because JSON object keys are strings.
  EXPECT_NE(m.find(R"("configs":[[2,9]],"nodes":{"2":{"addr":)"), std::string::npos) << m;
  // Snapshot bytes are stored as a list of numbers and not as text: '{' is 123 and '}' is 125.
  EXPECT_NE(
      stored_snapshot_to_json(StoredSnapshot{{}, Bytes{'{', '}'}}).find(R"("data":[123,125]})"),
      std::string::npos);
}

// Values that the store never writes itself are refused where they are read, and nothing that
// does not read as its record is returned.
TEST_F(RaftStoreTest, CorruptRecordsAreRefused) {
  const std::string entry5 =
      R"({"log_id":{"leader_id":{"term":1,"node_id":1},"index":5},"payload":"Blank"})";
  const std::string entry11 =
      R"({"log_id":{"leader_id":{"term":1,"node_id":1},"index":11},"payload":"Blank"})";
  // `plant` runs on the closed file and `read` on the store opened over it afterwards. `subject`
  // is what the error must blame: Logs for a log entry, Store for a record in the meta table, the
  // snapshot included.
  struct Case {
    const char* name;
    std::function<void(RawFile&)> plant;
    std::function<std::optional<StorageError>(RaftStore&)> read;  // the read's failure, if any
    ErrorSubject::Kind subject;
  };
  // The readers return results of different types; this generic lambda reduces them to their error
  // so that they fit one field.
  auto err = [](auto result) -> std::optional<StorageError> {
    if (result) return std::nullopt;
    return result.error();
  };
  using K = ErrorSubject::Kind;
  // The log cases plant a sound entry 5 beside the bad one. An entry that parses is still refused
  // when its own index differs from its key, as with index 11 stored under 12. Null is refused as
  // a purge mark, although it is accepted as a committed mark further down.
  std::vector<Case> cases = {
      {"vote not json", [](RawFile& f) { f.put_meta("vote", "{\"leader_id\":"); },
       [&](RaftStore& s) { return err(s.read_vote()); }, K::Store},
      {"vote of the wrong shape",
       [](RawFile& f) { f.put_meta("vote", R"({"leader_id":{"term":1}})"); },
       [&](RaftStore& s) { return err(s.read_vote()); }, K::Store},
      {"committed not a log id", [](RawFile& f) { f.put_meta("committed", "[1,2,3]"); },
       [&](RaftStore& s) { return err(s.read_committed()); }, K::Store},
      {"purged stored as null", [](RawFile& f) { f.put_meta("purged", "null"); },
       [&](RaftStore& s) { return err(s.read_log_state()); }, K::Store},
      {"snapshot with text data",
       [](RawFile& f) { f.put_meta("snapshot", R"({"meta":null,"data":"{}"})"); },
       [&](RaftStore& s) { return err(s.read_current_snapshot()); }, K::Store},
      {"entry not json",
       [&](RawFile& f) { f.put_log(5, entry5), f.put_log(6, "{oops"), f.put_log(7, entry5); },
       [&](RaftStore& s) { return err(s.read_log_entries(0, 10)); }, K::Logs},
      {"entry under another index",
       [&](RawFile& f) { f.put_log(5, entry5), f.put_log(12, entry11); },
       [&](RaftStore& s) { return err(s.read_log_entries(12, 13)); }, K::Logs},
      {"last entry under another index",
       [&](RawFile& f) { f.put_log(5, entry5), f.put_log(12, entry11); },
       [&](RaftStore& s) { return err(s.read_log_state()); }, K::Logs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, so a record planted by the case before cannot cause the
    // failure. LMDB keeps its lock file beside the data file under the same name with "-lock"
    // added.
    std::filesystem::remove(file());
    std::filesystem::remove(file().string() + "-lock");
    {
      RawFile raw(file());
      c.plant(raw);
    }
    // Opening has to succeed over the planted records; they are refused only when the matching
    // read asks for them.
    RaftStore& s = open();
    auto e = c.read(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(io_error(*e).verb, ErrorVerb::Read);
    EXPECT_EQ(io_error(*e).subject.kind, c.subject);
    // What is sound around the bad value still reads.
    if (c.subject == K::Logs) {
      // The end of a range is excluded, so this reads index 5 alone and does not touch the bad
      // record at 6 or 12.
      EXPECT_EQ(indexes(s.read_log_entries(5, 6).value()), std::vector<std::uint64_t>{5});
    }
    close();
  }
  // A committed mark stored as null is no mark.
  {
    // The file of the last case is still there, and this only adds a mark to it.
    RawFile raw(file());
    raw.put_meta("committed", "null");
  }
  EXPECT_EQ(open().read_committed().value(), std::nullopt);
  close();
}

// Unlike the other records, the machine is read while the store opens, so a bad one leaves no
// store to work with.
TEST_F(RaftStoreTest, AMachineRecordThatDoesNotReadStopsTheOpen) {
  // A new file holds no machine record, so one is saved first to have a good text to spoil.
  open().save_machine(Machine{}).value();
  close();
  std::string good;
  {
    RawFile raw(file());
    good = raw.meta("machine").value();
    EXPECT_EQ(
        good.find(
            R"({"last_applied":null,"membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},"agreed":{)"),
        0u)
        << good;
  }
  // Three ways to be bad: text cut off in the middle, an object with its membership missing, and
  // the good record cut just before its snapshots field and closed again. The last shows that a
  // missing counter is refused and not taken as 0.
  for (std::string bad : {std::string("{\"last_applied\":"),
                          std::string(R"({"last_applied":null,"agreed":{},"snapshots":0})"),
                          good.substr(0, good.find(",\"snapshots\"")) + "}"}) {
    {
      RawFile raw(file());
      raw.put_meta("machine", bad);
    }
    // open() throws on failure, so the refusal is looked at through try_open.
    auto o = try_open();
    ASSERT_FALSE(o) << bad;
    EXPECT_NE(o.error().message.find("failed to read the store"), std::string::npos)
        << o.error().message;
  }
}

// ---- log reads ----

TEST_F(RaftStoreTest, RangeReadsReturnWhatIsStoredInOrder) {
  // The start is included and the end is not. With 5 to 9 stored, 3..6 gives only 5, 4..5 gives
  // nothing, and a range that reaches past the stored entries returns what there is without an
  // error.
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(blanks(5, 9)));
  struct Case {
    std::uint64_t start, end;
    std::vector<std::uint64_t> want;
  } cases[] = {{5, 10, {5, 6, 7, 8, 9}},
               {7, 7, {}},
               {3, 6, {5}},
               {10, 20, {}},
               {7, 8, {7}},
               {4, 5, {}},
               {0, UINT64_MAX, {5, 6, 7, 8, 9}}};
  for (const auto& c : cases)
    EXPECT_EQ(indexes(s.read_log_entries(c.start, c.end).value()), c.want)
        << c.start << ".." << c.end;

  // Truncating from 3, an index that is not stored, removes 5 to 9, which lie above it. The append
  // then leaves a hole at 3, and the read steps over it instead of failing.
  ASSERT_TRUE(s.truncate_log_from(lid(1, 1, 3)));
  ASSERT_TRUE(s.append_log_entries(std::vector<Entry>{blank(1), blank(2), blank(4)}));
  EXPECT_EQ(indexes(s.read_log_entries(1, 5).value()), (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST_F(RaftStoreTest, LogStateIsThePurgeMarkAndTheLastEntry) {
  RaftStore& s = open();
  auto st = s.read_log_state().value();
  EXPECT_FALSE(st.purged || st.last_log_id);
  // With no entries in the log, the last log id falls back to the purge mark, so a fully purged
  // log still knows its position.
  ASSERT_TRUE(s.purge_log_through(lid(2, 1, 40)));
  st = s.read_log_state().value();
  EXPECT_EQ(st.purged, lid(2, 1, 40));
  EXPECT_EQ(st.last_log_id, lid(2, 1, 40));
  // Once entries follow the mark, the last of them decides: (3, 1, 50) and no longer (2, 1, 40).
  ASSERT_TRUE(s.append_log_entries(blanks(41, 50, 3)));
  st = s.read_log_state().value();
  EXPECT_EQ(st.purged, lid(2, 1, 40));
  EXPECT_EQ(st.last_log_id, lid(3, 1, 50));
}

// ---- log writes ----

TEST_F(RaftStoreTest, AppendReplacesOnlyTheIndexesItWrites) {
  RaftStore& s = open();
  ASSERT_TRUE(s.append_log_entries(blanks(1, 5, 1)));
  // Entries 3 and 4 are overwritten in place and entry 5 of term 1 stays behind them. Appending
  // does not cut off the old tail; that takes a call to truncate_log_from.
  ASSERT_TRUE(s.append_log_entries(blanks(3, 4, 2)));
  ASSERT_TRUE(s.append_log_entries(std::vector<Entry>{}));
  auto es = s.read_log_entries(0, 10).value();
  ASSERT_EQ(indexes(es), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  std::vector<std::uint64_t> terms;
  for (const auto& e : es) terms.push_back(e.log_id.leader_id.term);
  EXPECT_EQ(terms, (std::vector<std::uint64_t>{1, 1, 2, 2, 1}));
}

TEST_F(RaftStoreTest, TruncationAndPurgeRemoveInclusiveRanges) {
  // Truncation removes `at` and what lies above it, purging removes `at` and what lies below it.
  // From 1 to 10, truncating at 7 leaves 1 to 6, and purging through 4 leaves 5 to 10.
  struct Case {
    bool purge;
    LogId at;
    std::vector<std::uint64_t> left;
  } cases[] = {
      {false, lid(1, 1, 7), {1, 2, 3, 4, 5, 6}},
      {false, lid(1, 1, 11), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {false, lid(1, 1, 1), {}},
      {false, lid(9, 9, 7), {1, 2, 3, 4, 5, 6}},  // only the index counts
      {true, lid(1, 1, 4), {5, 6, 7, 8, 9, 10}},
      {true, lid(5, 1, 20), {}},
      {true, lid(1, 1, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    RaftStore& s = open();
    // The cases share one file. This empties the log but not the purge mark, so later cases append
    // below a mark left by earlier ones.
    ASSERT_TRUE(s.truncate_log_from(lid(0, 0, 0)));
    ASSERT_TRUE(s.append_log_entries(blanks(1, 10)));
    ASSERT_TRUE(c.purge ? s.purge_log_through(c.at) : s.truncate_log_from(c.at));
    RaftStore& r = open();
    EXPECT_EQ(indexes(r.read_log_entries(0, 100).value()), c.left) << c.purge << " " << c.at.index;
    if (c.purge) {
      // The new mark replaces the old one even when it is lower: the last case stores index 0 over
      // the 20 of the case before.
      EXPECT_EQ(r.read_purged().value(), c.at);
    }
  }
}

// The store writes the value it is given without comparing it to the stored one. Keeping votes and
// marks from going back is up to the caller.
TEST_F(RaftStoreTest, LowerVotesAndCommitMarksStillReplaceStoredOnes) {
  RaftStore& s = open();
  ASSERT_TRUE(s.write_vote(Vote{{9, 2}, true}));
  ASSERT_TRUE(s.write_vote(Vote{{3, 1}, false}));
  ASSERT_TRUE(s.write_committed(lid(9, 2, 100)));
  ASSERT_TRUE(s.write_committed(lid(3, 1, 7)));
  RaftStore& r = open();
  EXPECT_EQ(r.read_vote().value(), (Vote{{3, 1}, false}));
  EXPECT_EQ(r.read_committed().value(), lid(3, 1, 7));
}

// A write that the file cannot take stores nothing of that call.
TEST_F(RaftStoreTest, AFailedWriteLeavesTheStoreAsItWas) {
  // The file may grow to 1 MiB here, so the 2 MiB name below cannot fit.
  RaftStore& s = open(RaftDbOptions{1 << 20});
  ASSERT_TRUE(s.append_log_entries(blanks(1, 3)));
  ASSERT_TRUE(s.apply_log_entries(std::vector<Entry>{normal(1, set_name_command("small"))}));
  Machine before = s.current_machine();
  // Subscribing after the first apply leaves nothing pending, so a change seen later could only
  // come from the failed one.
  AgreedReceiver rx = s.subscribe();

  // Entries 4 and 5 would fit by themselves. They stand before the one that is too large to show
  // that a failing call also takes back what it had already written.
  std::vector<Entry> big = blanks(4, 5);
  big.push_back(normal(6, set_name_command(std::string(2 << 20, 'x'))));
  big.push_back(blank(7));
  auto a = s.append_log_entries(big);
  ASSERT_FALSE(a);
  EXPECT_EQ(io_error(a.error()).subject.kind, ErrorSubject::Kind::Logs);
  EXPECT_EQ(io_error(a.error()).verb, ErrorVerb::Write);
  // A file at the largest size it may have is a full disk to the person who reads of it.
  EXPECT_TRUE(a.error().out_of_space());
  EXPECT_TRUE(Fatal::of(a.error()).message().starts_with("the disk is full: "))
      << Fatal::of(a.error()).message();

  // big[2] is entry 6, the large one. The machine in memory and the feed must stay as they were
  // when the write fails, or readers would see a state that a restart loses.
  auto m = s.apply_log_entries(std::vector<Entry>{big[2]});
  ASSERT_FALSE(m);
  EXPECT_EQ(io_error(m.error()).subject.kind, ErrorSubject::Kind::Store);
  EXPECT_EQ(s.current_machine(), before);
  EXPECT_FALSE(rx.has_changed());

  RaftStore& r = open(RaftDbOptions{1 << 20});
  EXPECT_EQ(indexes(r.read_log_entries(0, 100).value()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r.current_machine(), before);
  EXPECT_TRUE(r.append_log_entries(blanks(4, 5)));  // still usable
}

// A disk that fills (a small tmpfs as the data folder, where this test may mount one): the store
// says so, and the write that failed works once there is room again, with everything stored before
// still there.
TEST_F(RaftStoreTest, AFullDiskIsToldApartAndTheSameWriteWorksOnceThereIsRoom) {
  const auto disk = dir_.path / "disk";
  std::filesystem::create_directory(disk);
  const std::string mount = "mount -t tmpfs -o size=512k tmpfs " + disk.string() + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) FAIL() << "cannot mount a tmpfs here (needs root)";
  // The destructor unmounts on any return from here on, a failed ASSERT included. It is declared
  // before the stores, so they close first; a mount with open files is busy and cannot be
  // unmounted.
  struct Unmount {
    std::string cmd;
    ~Unmount() { (void)std::system(cmd.c_str()); }
  } unmount{"umount " + disk.string()};
  {
    auto opened = open_raft_store(disk / std::string(kRaftStoreFileName), cluster_id_of_key());
    ASSERT_TRUE(opened) << opened.error().message;
    RaftStore& s = opened->store;
    std::vector<Entry> failed;
    std::uint64_t stored = 0;
    // Each entry carries a name of 8 KiB, so fewer than 64 fit into 512 KiB. The bound of 1000
    // only keeps the loop from running on if the disk does not fill.
    for (std::uint64_t i = 1; i < 1000; ++i) {
      std::vector<Entry> one{normal(i, set_name_command(std::string(8 << 10, 'x')))};
      auto r = s.append_log_entries(one);
      if (r) {
        stored = i;
        continue;
      }
      EXPECT_TRUE(r.error().out_of_space()) << r.error().message();
      // The operating system's own code is kept in the error beside the general answer of
      // out_of_space.
      EXPECT_EQ(io_error(r.error()).os_error, ENOSPC) << r.error().message();
      EXPECT_TRUE(Fatal::of(r.error()).message().starts_with("the disk is full: "))
          << Fatal::of(r.error()).message();
      // The entry is kept so that the retry writes exactly what failed.
      failed = std::move(one);
      break;
    }
    ASSERT_FALSE(failed.empty()) << "the tmpfs never filled";
    ASSERT_GT(stored, 0u);
    // Remounting with a larger size keeps the files, and the store stays open throughout, so the
    // retry goes through the same handle that saw the failure.
    ASSERT_EQ(std::system(("mount -o remount,size=4m " + disk.string()).c_str()), 0);
    ASSERT_TRUE(s.append_log_entries(failed));
    ASSERT_TRUE(s.write_committed(failed.back().log_id));
  }
  auto reopened = open_raft_store(disk / std::string(kRaftStoreFileName), cluster_id_of_key());
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto all = reopened->store.read_log_entries(0, 2000);
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->front().log_id.index, 1u);
  // Indexes are distinct and start at 1, so a count equal to the last index leaves no room for a
  // gap: 40 entries ending at 40 must be 1 to 40.
  EXPECT_EQ(all->size(), all->back().log_id.index);  // 1.. the retried one, none missing
  EXPECT_EQ(reopened->store.read_committed().value(), all->back().log_id);
}

// ---- the state machine ----

TEST_F(RaftStoreTest, ApplyMovesThePositionAndTheMembershipAndRunsEachCommand) {
  RaftStore& s = open();
  AgreedReceiver rx = feed().agreed;
  // The last two entries cannot take effect, one for its signature and one for its unknown
  // command. The apply still succeeds and the position moves past them to 5, so a bad command does
  // not hold up the log.
  std::vector<Entry> batch = {blank(0),
                              normal(1, set_name_command("lab")),
                              {lid(1, 1, 2), membership_of({1, 2, 3})},
                              normal(3, signed_name_command(0, "signed")),
                              normal(4, signed_name_command(1, "bad", false)),
                              normal(5, "{\"NoSuchCommand\":1}")};
  ASSERT_TRUE(s.apply_log_entries(batch));
  Machine m = s.current_machine();
  EXPECT_EQ(m.last_applied, lid(1, 1, 5));
  EXPECT_EQ(m.membership, (LoggedMembership{lid(1, 1, 2), membership_of({1, 2, 3})}));
  EXPECT_EQ(m.agreed.name, "signed");  // the bad signature took nothing
  // Only the good signed change counts; the unsigned rename to "lab" and the refused one do not.
  EXPECT_EQ(m.agreed.changes, 1u);
  EXPECT_EQ(m.snapshots, 0u);
  // A wait of zero is enough because the new state is published before the apply returns.
  auto seen = rx.wait_changed(std::chrono::milliseconds(0));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, m.agreed);

  // Blank entries and an empty batch change the position only, and still publish.
  ASSERT_TRUE(s.apply_log_entries(blanks(6, 7)));
  ASSERT_TRUE(s.apply_log_entries(std::vector<Entry>{}));
  Machine after = s.current_machine();
  EXPECT_EQ(after.last_applied, lid(1, 1, 7));
  // The position is set back to 5 so that the comparison covers the remaining fields.
  after.last_applied = m.last_applied;
  EXPECT_EQ(after, m);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(open().current_machine(), s.current_machine());
}

TEST_F(RaftStoreTest, CurrentMachineIsACopy) {
  RaftStore& s = open();
  Machine m = s.current_machine();
  m.agreed.name = "changed";
  m.snapshots = 7;
  EXPECT_EQ(s.current_machine(), Machine{});
  EXPECT_FALSE(feed().agreed.has_changed());
  // Saving replaces the whole machine, counter included, and publishes its agreed state as an
  // apply does.
  ASSERT_TRUE(s.save_machine(m));
  EXPECT_EQ(s.current_machine(), m);
  EXPECT_EQ(feed().agreed.take()->name, "changed");
  EXPECT_EQ(open().current_machine(), m);
}

// ---- snapshots ----

TEST_F(RaftStoreTest, BuildsNameAndStoreSnapshotsOfTheAppliedState) {
  RaftStore& s = open();
  EXPECT_EQ(s.read_current_snapshot().value(), std::nullopt);
  auto first = s.build_cluster_snapshot().value();
  // The id is the applied index, or 0 when nothing is applied, followed by the counter after it
  // was raised.
  EXPECT_EQ(first.meta.snapshot_id, "0-1");
  EXPECT_EQ(first.meta.last_log_id, std::nullopt);

  Machine m = s.current_machine();
  // Starting the counter at 4 and the position just below 1234 makes the next build "1234-5",
  // where the two numbers cannot be mistaken for each other.
  m.snapshots = 4;
  m.last_applied = lid(2, 1, 1233);
  ASSERT_TRUE(s.save_machine(m));
  ASSERT_TRUE(s.apply_log_entries(std::vector<Entry>{normal(1234, set_name_command("snap"), 2)}));
  auto snap = s.build_cluster_snapshot().value();
  EXPECT_EQ(snap.meta.snapshot_id, "1234-5");
  EXPECT_EQ(snap.meta.last_log_id, lid(2, 1, 1234));
  EXPECT_EQ(s.current_machine().snapshots, 5u);
  // The data hold the agreed state alone, as JSON text; the position travels in the meta.
  EXPECT_EQ(consensus::state::parse_agreed_json(std::string(snap.data.begin(), snap.data.end()))
                .value()
                .name,
            "snap");

  RaftStore& r = open();
  EXPECT_EQ(r.current_machine().snapshots, 5u);
  auto read = r.read_current_snapshot().value().value();
  EXPECT_EQ(read.meta, snap.meta);
  EXPECT_EQ(read.data, snap.data);
  close();
  RawFile raw(file());
  std::string stored = raw.meta("snapshot").value();
  std::string data_text = R"("data":[123,)";
  EXPECT_NE(stored.find(data_text), std::string::npos);
}

TEST_F(RaftStoreTest, InstallReplacesTheStateWholeAndKeepsTheCounter) {
  // The leader's side: a state with a name and one signed change.
  test_support::TempFolder other;
  Snapshot snap;
  {
    // The other store uses the same cluster key, so the signed change is valid there too. It
    // closes at the end of this block, and `snap` keeps its own copy.
    auto leader = open_raft_store(other.path / "raft.mdb", cluster_id_of_key()).value();
    ASSERT_TRUE(leader.store.apply_log_entries(
        std::vector<Entry>{normal(0, set_name_command("leader")),
                           {lid(1, 1, 1), membership_of({1, 2})},
                           normal(2, signed_name_command(0, "leader"), 2)}));
    snap = leader.store.build_cluster_snapshot().value();
  }

  RaftStore& s = open();
  // The local state gets two signed changes against the leader's one, so a merge or a kept maximum
  // would show up as a count other than 1.
  ASSERT_TRUE(s.apply_log_entries(std::vector<Entry>{normal(0, signed_name_command(0, "local")),
                                                     normal(1, signed_name_command(1, "local2"))}));
  ASSERT_EQ(s.current_machine().agreed.changes, 2u);
  Machine m = s.current_machine();
  m.snapshots = 5;
  ASSERT_TRUE(s.save_machine(m));
  AgreedReceiver rx = s.subscribe();

  // Data that are not a state change nothing.
  Bytes junk{'{', '"', 'x'};
  auto bad = s.install_cluster_snapshot(snap.meta, junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(io_error(bad.error()).verb, ErrorVerb::Read);
  EXPECT_EQ(io_error(bad.error()).subject.kind, ErrorSubject::Kind::Snapshot);
  EXPECT_EQ(s.current_machine(), m);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(s.read_current_snapshot().value(), std::nullopt);

  ASSERT_TRUE(s.install_cluster_snapshot(snap.meta, snap.data));
  Machine after = s.current_machine();
  // The position comes from the snapshot's meta, here term 2 and index 2, whatever the local log
  // had reached.
  EXPECT_EQ(after.last_applied, lid(2, 1, 2));
  EXPECT_EQ(after.membership, snap.meta.last_membership);
  EXPECT_EQ(after.agreed.name, "leader");
  EXPECT_EQ(after.agreed.changes, 1u);  // nothing of the local state is merged in
  EXPECT_EQ(after.snapshots, 5u);
  EXPECT_EQ(rx.take()->name, "leader");
  // The counter is the member's own and goes on from 5, while the index is the leader's 2, hence
  // "2-6".
  EXPECT_EQ(s.build_cluster_snapshot().value().meta.snapshot_id, "2-6");

  // A snapshot of nothing applied leaves no position; the stored bytes are the leader's own.
  SnapshotMeta empty_meta{std::nullopt, {}, "0-1"};
  // The added newline would be lost if the state were parsed and written out again, so finding it
  // after the reopen proves that the bytes were stored as received.
  std::string text =
      consensus::state::agreed_to_json(consensus::state::empty_cluster_state()) + "\n";
  ASSERT_TRUE(s.install_cluster_snapshot(empty_meta, Bytes(text.begin(), text.end())));
  EXPECT_EQ(s.current_machine().last_applied, std::nullopt);
  EXPECT_EQ(open().read_current_snapshot().value()->data, Bytes(text.begin(), text.end()));
}

// A build in a thread of its own beside a stream of applies: neither undoes the other.
TEST_F(RaftStoreTest, BuildsBesideAppliesLoseNeitherTheCounterNorTheApplied) {
  RaftStore& s = open();
  constexpr int kApplies = 60, kBuilds = 20;
  // A build raises the counter and an apply moves the position and the name, both within the same
  // machine. If either wrote back a copy it had read too early, the counter would end below 20 or
  // the applied state would fall behind.
  std::thread builder([b = s.new_snapshot_builder()]() mutable {
    for (int i = 0; i < kBuilds; ++i) ASSERT_TRUE(b.build_cluster_snapshot());
  });
  for (int i = 0; i < kApplies; ++i)
    ASSERT_TRUE(s.apply_log_entries(
        std::vector<Entry>{normal(i, set_name_command("n" + std::to_string(i)))}));
  // The builder must be finished before open() closes the store it works on.
  builder.join();
  Machine m = open().current_machine();
  EXPECT_EQ(m.snapshots, std::uint64_t{kBuilds});
  // Indexes run from 0, so the 60th apply has index 59 and leaves the name "n59".
  EXPECT_EQ(m.last_applied, lid(1, 1, kApplies - 1));
  EXPECT_EQ(m.agreed.name, "n" + std::to_string(kApplies - 1));
}

}  // namespace
}  // namespace tavrin::consensus::store
