// A process killed at any moment while it writes leaves a store that reads whole: every append,
// every applied batch and every snapshot with its record is there completely or not at all.
// Raw fork, pipes, kill and waitpid: a writing child is killed at a moment the test picks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "store_fixture.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary
namespace {

using namespace testing;
using RaftCrashTest = StoreTest;

constexpr std::uint64_t kBatch = 20;

// Batch b: entries 20b .. 20b+19, the last one the cluster key's b-th signed change.
std::vector<Entry> batch(std::uint64_t b) {
  std::vector<Entry> out = blanks(b * kBatch, b * kBatch + kBatch - 2);
  out.push_back(normal(b * kBatch + kBatch - 1, signed_name_command(b, "b" + std::to_string(b))));
  return out;
}

// The writer: appends, commits and applies batch after batch, with a snapshot every third one,
// and reports each finished batch with one byte on `report`. It never returns.
[[noreturn]] void write_forever(const std::filesystem::path& file, int report) {
  auto o = open_raft_store(file, cluster_id_of_key());
  if (!o) _exit(2);
  RaftStore& s = o->store;
  // Catch up first: what was appended but not applied before the last kill.
  auto st = recover(s, s);
  if (!st) _exit(3);
  std::uint64_t b = st->entries.empty() ? 0 : (st->entries.back().log_id.index + 1) / kBatch;
  std::uint64_t from = st->last_applied ? st->last_applied->index + 1 : 0;
  if (from < b * kBatch) {
    std::vector<Entry> rest(st->entries.end() - static_cast<std::ptrdiff_t>(b * kBatch - from),
                            st->entries.end());
    if (!s.write_committed(rest.back().log_id) || !s.apply_log_entries(rest)) _exit(4);
  }
  for (;; ++b) {
    auto es = batch(b);
    if (!s.append_log_entries(es)) _exit(4);
    if (!s.write_committed(es.back().log_id)) _exit(5);
    if (!s.apply_log_entries(es)) _exit(6);
    if (b % 3 == 2 && !s.build_cluster_snapshot()) _exit(7);
    char c = 1;
    if (::write(report, &c, 1) != 1) _exit(8);
  }
}

TEST_F(RaftCrashTest, AKilledWriterLeavesNothingHalfWritten) {
  std::mt19937_64 rng(42);
  std::uint64_t highest = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_forever(file(), fds[1]);
    }
    ::close(fds[1]);
    // Let it finish a few batches, then kill it somewhere inside the next ones.
    char buf[4];
    std::size_t got = 0;
    while (got < 3) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer ended early";
      got += static_cast<std::size_t>(n);
    }
    ::usleep(static_cast<useconds_t>(rng() % 8000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;

    RaftStore& s = open();
    auto state = s.read_log_state().value();
    ASSERT_TRUE(state.last_log_id);
    std::uint64_t end = state.last_log_id->index + 1;
    EXPECT_EQ(end % kBatch, 0u) << "a batch was stored in part";
    EXPECT_EQ(s.read_log_entries(0, end).value().size(), end);
    EXPECT_GE(end, highest);
    highest = end;

    Machine m = s.current_machine();
    ASSERT_TRUE(m.last_applied);
    std::uint64_t applied = m.last_applied->index + 1;
    EXPECT_EQ(applied % kBatch, 0u);
    EXPECT_EQ(m.agreed.changes, applied / kBatch) << "the state and its position disagree";
    EXPECT_EQ(m.agreed.name, "b" + std::to_string(applied / kBatch - 1));
    EXPECT_LE(s.read_committed().value().value().index + 1, end);
    auto snap = s.read_current_snapshot().value();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->meta.snapshot_id.substr(snap->meta.snapshot_id.find('-') + 1),
              std::to_string(m.snapshots))
        << "the snapshot and the record that counts it were stored apart";
    EXPECT_TRUE(
        consensus::state::parse_agreed_json(std::string(snap->data.begin(), snap->data.end())));
    auto st = recover(s, s);
    ASSERT_TRUE(st) << st.error().message();
    close();
  }
}

}  // namespace
}  // namespace tavrin::consensus::store
