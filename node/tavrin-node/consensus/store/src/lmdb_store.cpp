// The Raft store on one LMDB file: the log, the marks, the state-machine record and the snapshot.
#include "tavrin/consensus/store/lmdb_store.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/lmdb.hpp"
#include "tavrin/consensus/raft/wire.hpp"
#include "tavrin/consensus/state/command.hpp"

namespace tavrin::consensus::store {

using namespace raft;  // the core's vocabulary

// `index_of` copies the stored bytes straight into an integer and swaps nothing, so the byte order
// of the machine is the byte order of the file.
static_assert(std::endian::native == std::endian::little,
              "log indexes are stored as 8-byte little-endian integer keys");

// One open environment with the handles of its two tables. The handles mean nothing until
// `open_tables` has committed; `open_raft_storage` sees to that before it reads or hands out a
// store.
class RaftDb {
 public:
  std::filesystem::path folder;  // where the file lies: the disk it fills
  lmdb::Env env;
  lmdb::Table log;
  lmdb::Table meta;
  // Guards `tables`, so that two stores opened on the same file at once do not both create the
  // tables.
  std::mutex tables_mutex;
  bool tables = false;
};

// What all copies of a store have in common. Where both locks are needed, `writer` is taken first
// and `machine_mutex` only briefly inside it. `save_machine` does not take `writer`, because
// `apply_log_entries` calls it while holding that lock and a std::mutex cannot be locked twice by
// one thread.
struct RaftStore::Shared {
  std::shared_ptr<RaftDb> db;
  mutable std::mutex machine_mutex;  // one copy or one replacement of `machine`
  Machine machine;
  // Held by an apply, a snapshot build or an install from its copy of the record to its save.
  std::mutex writer;
  // Holds a clone of the state in `machine`, so readers of the watch never wait for
  // `machine_mutex`.
  std::shared_ptr<AgreedWatch> watch;
  std::optional<ClusterId> cluster_id;
  consensus::state::ApplyServices services;
};

namespace {

constexpr std::string_view kLogTable = "raft_log";
constexpr std::string_view kMetaTable = "raft_meta";

// ---- errors ----

ErrorChain json_error(const Error& e) { return ErrorChain::of("JsonError", e.message); }

// For causes that carry no system error, such as text that does not parse.
std::unexpected<StorageError> io_fail(ErrorSubject subject, ErrorVerb verb, ErrorChain cause) {
  return std::unexpected(StorageError::io(std::move(subject), verb, std::move(cause)));
}

// A failure of LMDB, with its kind kept: the runner tells a full disk from other failures by it.
std::unexpected<StorageError> io_fail(ErrorSubject subject, ErrorVerb verb, const char* kind,
                                      const Error& e) {
  // The error itself goes along as the last argument; the text alone would lose its `os_error`.
  return std::unexpected(
      StorageError::io(std::move(subject), verb, ErrorChain::of(kind, e.message), e));
}

// Below this much room the disk counts as full.
constexpr std::uintmax_t kFullBelow = std::uintmax_t{1} << 20;

// A failed commit as the disk saw it. LMDB reports a write that the disk cut short as EIO, not as
// ENOSPC: with (almost) no room left in the store's folder, it was the disk filling up.
Error as_committed(const RaftDb& db, Error e) {
  // Only an I/O failure with EIO is reinterpreted; every other error passes through unchanged.
  if (e.kind != ErrorKind::Io || e.os_error != EIO) return e;
  std::error_code ec;
  const auto room = std::filesystem::space(db.folder, ec);
  // If the free space cannot be read, the original error stands. With 500 KiB left the error turns
  // into ENOSPC; with exactly 1 MiB (1048576 bytes) it stays EIO, because the limit itself still
  // counts as room.
  if (ec || room.available >= kFullBelow) return e;
  e.os_error = ENOSPC;
  e.message = "No space left on device (a write was cut short)";
  return e;
}

// Names a snapshot in an error by its last log id, the log id of its membership and its own id.
SnapshotSignature signature_of(const SnapshotMeta& m) {
  return {m.last_log_id, m.last_membership.log_id, m.snapshot_id};
}

// Log indexes are the keys of "raft_log", as 8-byte integers in the machine's order.
std::optional<std::uint64_t> index_of(std::string_view key) {
  // The size is checked first so that the copy below never reads past a short key. The copy goes
  // through memcpy because the key's bytes need not be aligned for a 64-bit integer.
  if (key.size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t i = 0;
  std::memcpy(&i, key.data(), sizeof i);
  return i;
}

// ---- records ----

// Reads the entry stored under `key`; an entry that names another index is refused.
StorageResult<Entry> decode_entry(const lmdb::Item& item) {
  auto key = index_of(item.key);
  if (!key)
    return io_fail(ErrorSubject::logs(), ErrorVerb::Read,
                   ErrorChain::of("StorageError", "a log key that is not an 8-byte index"));
  auto e = json::from_json<Entry>(item.value);
  if (!e) return io_fail(ErrorSubject::logs(), ErrorVerb::Read, json_error(e.error()));
  // The index exists twice, as the key and inside the record. Returning an entry from the wrong
  // place would give the core a log whose positions do not match its contents.
  if (e->log_id.index != *key)
    return io_fail(
        ErrorSubject::logs(), ErrorVerb::Read,
        ErrorChain::of("StorageError", "the entry stored at index " + std::to_string(*key) +
                                           " names index " + std::to_string(e->log_id.index)));
  return std::move(*e);
}

// One write transaction that puts every (key, text) pair into "raft_meta".
StorageResult<void> put_meta(
    RaftDb& db, std::span<const std::pair<std::string_view, std::string_view>> values) {
  const auto s = ErrorSubject::store();
  auto txn = lmdb::Txn::write(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Write, "TransactionError", txn.error());
  // An early return leaves before the commit, so a failure at the second pair does not store the
  // first one either.
  for (const auto& [key, text] : values)
    if (auto put = txn->put(db.meta, key, text); !put)
      return io_fail(s, ErrorVerb::Write, "StorageError", put.error());
  if (auto c = txn->commit(); !c)
    return io_fail(s, ErrorVerb::Write, "CommitError", as_committed(db, c.error()));
  return {};
}

// The single-pair form. The array lives until the call returns, which is as long as the span over
// it is used.
StorageResult<void> put_meta(RaftDb& db, std::string_view key, std::string_view text) {
  const std::pair<std::string_view, std::string_view> one[] = {{key, text}};
  return put_meta(db, one);
}

// The text under `key` of "raft_meta", or nothing when the key is absent.
StorageResult<std::optional<std::string>> get_meta(RaftDb& db, std::string_view key) {
  const auto s = ErrorSubject::store();
  auto txn = lmdb::Txn::read(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Read, "TransactionError", txn.error());
  auto v = txn->get(db.meta, key);
  if (!v) return io_fail(s, ErrorVerb::Read, "StorageError", v.error());
  if (!*v) return std::optional<std::string>();
  // The value is copied into a string because memory handed out by LMDB is only valid while its
  // transaction is open, and this one ends with the function.
  return std::optional<std::string>(std::string(**v));
}

// Keeps three outcomes apart: an error when reading or decoding fails, an empty optional when the
// key is absent, and otherwise the decoded value. `T` may itself be optional, as for "committed",
// where a stored null is a value.
template <class T, class Decode>
StorageResult<std::optional<T>> read_meta(RaftDb& db, std::string_view key, Decode&& decode) {
  auto text = get_meta(db, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>();
  Result<T> v = decode(**text);
  if (!v) return io_fail(ErrorSubject::store(), ErrorVerb::Read, json_error(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The watch

AgreedWatch::AgreedWatch(consensus::state::Agreed initial)
    : value_(std::make_shared<const consensus::state::Agreed>(std::move(initial))) {}

void AgreedWatch::publish(consensus::state::Agreed value) {
  // The shared value is built before the lock is taken, so readers do not wait for the allocation.
  // Those holding the previous pointer keep an unchanged state.
  auto v = std::make_shared<const consensus::state::Agreed>(std::move(value));
  std::map<std::uint64_t, std::function<void()>> notices;
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
    ++version_;
    // Takes all waiting notices out in the same step as the new version, so each is called for one
    // publication only. One registered after this point waits for the next.
    notices.swap(notices_);
  }
  changed_.notify_all();
  // Runs without the lock, so a notice may read the watch or register itself again without
  // blocking on its own thread. They run in the order of their numbers.
  for (auto& [number, notice] : notices) notice();
}

std::uint64_t AgreedWatch::on_next_change(std::function<void()> notice) const {
  std::lock_guard lock(mutex_);
  // Numbers are not reused, so dropping a notice that has already run cannot remove a later one.
  const std::uint64_t number = next_notice_++;
  notices_.emplace(number, std::move(notice));
  return number;
}

void AgreedWatch::drop_notice(std::uint64_t number) const {
  // Declared before the lock and therefore destroyed after it is released. Whatever the notice
  // captured is then freed outside the mutex, even if that leads back into the watch.
  std::function<void()> gone;
  std::lock_guard lock(mutex_);
  if (auto it = notices_.find(number); it != notices_.end()) {
    gone = std::move(it->second);
    notices_.erase(it);
  }
}

std::pair<std::shared_ptr<const consensus::state::Agreed>, std::uint64_t> AgreedWatch::current()
    const {
  // Both are read under one lock; a version paired with an older value would make a receiver miss
  // a change.
  std::lock_guard lock(mutex_);
  return {value_, version_};
}

std::optional<std::pair<std::shared_ptr<const consensus::state::Agreed>, std::uint64_t>>
AgreedWatch::wait_after(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The version is tested before waiting and after each wake-up, so a publication that came
  // earlier returns at once and a spurious wake-up does not end the wait. With `seen` at 1 and the
  // version at 3, the newest value is returned and version 2 is skipped.
  if (!changed_.wait_for(lock, timeout, [&] { return version_ > seen; })) return std::nullopt;
  return std::pair{value_, version_};
}

AgreedReceiver::AgreedReceiver(std::shared_ptr<const AgreedWatch> watch)
    : watch_(std::move(watch)), seen_(watch_->current().second) {}

std::shared_ptr<const consensus::state::Agreed> AgreedReceiver::latest() const {
  return watch_->current().first;
}

// Compares versions, not contents: publishing an equal state still counts as a change.
bool AgreedReceiver::has_changed() const { return watch_->current().second > seen_; }

std::shared_ptr<const consensus::state::Agreed> AgreedReceiver::take() {
  auto [v, version] = watch_->current();
  // Marks the version that came with the value, not one asked for afterwards, so a publication in
  // between still shows as unseen.
  seen_ = version;
  return v;
}

std::shared_ptr<const consensus::state::Agreed> AgreedReceiver::wait_changed(
    std::chrono::milliseconds timeout) {
  auto got = watch_->wait_after(seen_, timeout);
  // On a timeout the result is null and `seen_` stays put, so the next wait still catches the
  // change.
  if (!got) return nullptr;
  seen_ = got->second;
  return got->first;
}

// ---------------------------------------------------------------------------------------------
// Opening

Result<std::shared_ptr<RaftDb>> open_raft_db(const std::filesystem::path& file,
                                             const RaftDbOptions& options) {
  auto db = std::make_shared<RaftDb>();
  // A bare file name has no parent path; the current folder then stands for it, since the
  // free-space query needs a real path.
  db->folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string where = "cannot open the raft store " + file.string();
  // Read transactions are not tied to threads: the core, the state machine and the replication
  // read from threads of their own.
  auto env = lmdb::Env::open(
      file, {.max_tables = 2, .map_size = options.map_size, .unbound_readers = true, .mode = 0600});
  if (!env) return fail(env.error().kind, where + " (" + env.error().message + ")");
  db->env = std::move(*env);
  // Reader slots left behind by a process that was killed would keep old pages from reuse.
  db->env.clear_stale_readers();
  return db;
}

namespace {
// Creates the two tables when missing.
Result<void> open_tables(RaftDb& db) {
  auto failed = [](std::string_view what, const Error& e) {
    return fail(e.kind, "raft store: " + std::string(what) + e.message);
  };
  auto txn = lmdb::Txn::write(db.env);
  if (!txn) return failed("", txn.error());
  // Integer keys make the table's order the order of the indexes, which the cursor walks rely on.
  // Compared byte by byte, little-endian 256 (00 01 ...) would come before 1 (01 00 ...).
  auto log = txn->open_table(kLogTable, {.integer_keys = true});
  if (!log) return failed("table raft_log: ", log.error());
  auto meta = txn->open_table(kMetaTable);
  if (!meta) return failed("table raft_meta: ", meta.error());
  if (auto c = txn->commit(); !c) return failed("", c.error());
  // Handles are kept only after the commit: LMDB discards a handle opened in a transaction that
  // does not succeed.
  db.log = *log;
  db.meta = *meta;
  return {};
}
}  // namespace

Result<OpenedRaftStore> open_raft_storage(std::shared_ptr<RaftDb> db,
                                          std::optional<ClusterId> cluster_id,
                                          consensus::state::ApplyServices services) {
  {
    // Several stores may be opened on one `RaftDb`. The first creates the tables; after a failure
    // `tables` stays false, so a later call tries again.
    std::lock_guard lock(db->tables_mutex);
    if (!db->tables) {
      if (auto t = open_tables(*db); !t) return std::unexpected(t.error());
      db->tables = true;
    }
  }

  auto stored = read_meta<Machine>(
      *db, "machine", [](const std::string& t) { return consensus::state::parse_machine_json(t); });
  // A record that is there but does not parse stops the opening. Going on with an empty one would
  // forget what was already applied.
  if (!stored) return fail(stored.error().message());

  auto shared = std::make_shared<RaftStore::Shared>();
  shared->db = db;
  // With nothing stored, the default record of `Shared` stays in place.
  if (*stored) shared->machine = std::move(**stored);
  shared->watch =
      std::make_shared<AgreedWatch>(consensus::state::clone_cluster_state(shared->machine.agreed));
  shared->cluster_id = cluster_id;
  shared->services = std::move(services);
  RaftStore store(shared);
  // Created before the store is handed out, so it starts at version 1 with the loaded state, and
  // the first save afterwards shows as a change.
  AgreedReceiver receiver(shared->watch);
  return OpenedRaftStore{std::move(store), RaftStateFeed{std::move(db), std::move(receiver)}};
}

Result<OpenedRaftStore> open_raft_store(const std::filesystem::path& file,
                                        std::optional<ClusterId> cluster_id,
                                        consensus::state::ApplyServices services,
                                        const RaftDbOptions& options) {
  auto db = open_raft_db(file, options);
  if (!db) return std::unexpected(db.error());
  return open_raft_storage(std::move(*db), cluster_id, std::move(services));
}

// ---------------------------------------------------------------------------------------------
// The store

RaftStore::RaftStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

const std::shared_ptr<RaftDb>& RaftStore::db() const { return shared_->db; }
const std::optional<ClusterId>& RaftStore::cluster_id() const { return shared_->cluster_id; }
AgreedReceiver RaftStore::subscribe() const { return AgreedReceiver(shared_->watch); }

StorageResult<std::optional<Vote>> RaftStore::read_vote() {
  return read_meta<Vote>(*shared_->db, "vote",
                         [](const std::string& t) { return json::from_json<Vote>(t); });
}

StorageResult<std::optional<LogId>> RaftStore::read_committed() {
  auto v = read_meta<std::optional<LogId>>(*shared_->db, "committed", [](const std::string& t) {
    return json::from_json<std::optional<LogId>>(t);
  });
  if (!v) return std::unexpected(v.error());
  // The outer optional tells whether the key exists, the inner one whether the stored text was
  // null; both cases come back as no mark.
  return *v ? **v : std::nullopt;
}

StorageResult<std::optional<LogId>> RaftStore::read_purged() {
  // Reads a plain log id, so null fails to decode here instead of counting as absent.
  return read_meta<LogId>(*shared_->db, "purged",
                          [](const std::string& t) { return json::from_json<LogId>(t); });
}

StorageResult<LogState> RaftStore::read_log_state() {
  auto purged = read_purged();
  if (!purged) return std::unexpected(purged.error());
  RaftDb& db = *shared_->db;
  const auto s = ErrorSubject::logs();
  auto txn = lmdb::Txn::read(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Read, "TransactionError", txn.error());
  auto cur = txn->cursor(db.log);
  if (!cur) return io_fail(s, ErrorVerb::Read, "TableError", cur.error());
  auto at = cur->last();
  if (!at) return io_fail(s, ErrorVerb::Read, "StorageError", at.error());
  // With an empty log the purge mark is also the last log id. After purging through index 5 with
  // nothing behind it, the log ends at 5 and not at nothing.
  if (!*at) return LogState{*purged, *purged};
  auto last = decode_entry(**at);
  if (!last) return std::unexpected(last.error());
  return LogState{*purged, last->log_id};
}

StorageResult<std::vector<Entry>> RaftStore::read_log_entries(std::uint64_t start,
                                                              std::uint64_t end) {
  std::vector<Entry> out;
  // `end` is exclusive, so an empty or reversed range is answered without opening a transaction.
  if (start >= end) return out;
  RaftDb& db = *shared_->db;
  const auto s = ErrorSubject::logs();
  auto txn = lmdb::Txn::read(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Read, "TransactionError", txn.error());
  auto cur = txn->cursor(db.log);
  if (!cur) return io_fail(s, ErrorVerb::Read, "TableError", cur.error());
  // Starts at the first key not below `start` and walks upward. From entries 3 to 10, the range 5
  // to 8 yields 5, 6 and 7. Missing indexes cause no error: the result is then shorter than the
  // range, and the caller has to notice.
  for (auto at = cur->seek(lmdb::integer_key(start));; at = cur->next()) {
    if (!at) return io_fail(s, ErrorVerb::Read, "StorageError", at.error());
    if (!*at) break;
    auto key = index_of((*at)->key);
    // A key that is not an index does not end the walk; it goes on to `decode_entry`, which
    // refuses it.
    if (key && *key >= end) break;
    auto e = decode_entry(**at);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

StorageResult<void> RaftStore::write_vote(const Vote& vote) {
  return put_meta(*shared_->db, "vote", wire::text(vote));
}

StorageResult<void> RaftStore::write_committed(const std::optional<LogId>& committed) {
  return put_meta(*shared_->db, "committed", wire::text(committed));
}

StorageResult<void> RaftStore::append_log_entries(std::span<const Entry> entries) {
  RaftDb& db = *shared_->db;
  const auto s = ErrorSubject::logs();
  auto txn = lmdb::Txn::write(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Write, "TransactionError", txn.error());
  json::Writer text;
  for (const Entry& e : entries) {
    // The writer is reused for all entries; without clearing it, each text would begin with those
    // before it.
    text.clear();
    write_json(text, e);
    if (auto put = txn->put(db.log, lmdb::integer_key(e.log_id.index), text.str()); !put)
      return io_fail(s, ErrorVerb::Write, "StorageError", put.error());
  }
  // The one commit for the whole span. Until it succeeds none of the entries is in the log.
  if (auto c = txn->commit(); !c)
    return io_fail(s, ErrorVerb::Write, "CommitError", as_committed(db, c.error()));
  return {};
}

namespace {

// The end of the log at which removal starts.
enum class From { Top, Bottom };

// Removes the entries from the top (while the index is at or above `bound`) or from the bottom
// (while it is at or below `bound`), in one transaction.
StorageResult<void> remove_entries(RaftDb& db, From from, std::uint64_t bound) {
  const auto s = ErrorSubject::logs();
  auto txn = lmdb::Txn::write(db.env);
  if (!txn) return io_fail(s, ErrorVerb::Write, "TransactionError", txn.error());
  {
    // The block ends the cursor before the commit, as LMDB ties a write transaction's cursors to
    // that transaction.
    auto cur = txn->cursor(db.log);
    if (!cur) return io_fail(s, ErrorVerb::Write, "TableError", cur.error());
    for (;;) {
      // Looks up the end again in each round, since the entry that was there has just been
      // removed.
      auto at = from == From::Top ? cur->last() : cur->first();
      if (!at) return io_fail(s, ErrorVerb::Write, "StorageError", at.error());
      if (!*at) break;
      auto key = index_of((*at)->key);
      // The bound itself is removed in both directions. With entries 3 to 8, Top with 6 removes 8,
      // 7 and 6, while Bottom with 5 removes 3, 4 and 5. A key that is not an index does not stop
      // the loop and is removed as well.
      if (key && (from == From::Top ? *key < bound : *key > bound)) break;
      if (auto d = cur->remove(); !d)
        return io_fail(s, ErrorVerb::Write, "StorageError", d.error());
    }
  }
  if (auto c = txn->commit(); !c)
    return io_fail(s, ErrorVerb::Write, "CommitError", as_committed(db, c.error()));
  return {};
}

}  // namespace

StorageResult<void> RaftStore::truncate_log_from(const LogId& from) {
  // Only the index counts; the term in `from` is not compared with the stored entry.
  return remove_entries(*shared_->db, From::Top, from.index);
}

StorageResult<void> RaftStore::purge_log_through(const LogId& upto) {
  // A stop between the two transactions leaves entries the mark already covers, which a later
  // purge removes. The other order could leave a log whose start is gone with no mark to say so.
  // An error from the second step therefore does not mean the mark is unwritten.
  if (auto r = put_meta(*shared_->db, "purged", wire::text(upto)); !r) return r;
  return remove_entries(*shared_->db, From::Bottom, upto.index);
}

// ---- the record ----

Machine RaftStore::current_machine() const {
  // Returns a copy, so the caller can change it freely; nothing takes effect until it is stored
  // and put back.
  std::lock_guard lock(shared_->machine_mutex);
  return shared_->machine;
}

namespace {

// Makes `m` the current record and publishes its state; the caller has stored it.
void replace_machine(RaftStore::Shared& sh, Machine m) {
  // Cloned first because `m` is moved into the shared record below.
  consensus::state::Agreed published = consensus::state::clone_cluster_state(m.agreed);
  {
    std::lock_guard lock(sh.machine_mutex);
    sh.machine = std::move(m);
  }
  // Published after `machine_mutex` is released, so a notice run on this thread may call
  // `current_machine`. It must not apply, build or install: those callers still hold `writer`
  // here.
  sh.watch->publish(std::move(published));
}

}  // namespace

StorageResult<void> RaftStore::save_machine(Machine m) {
  std::string text = machine_to_json(m);
  // The disk comes first. If the write fails, memory and watch keep the old record, and no
  // receiver sees a state that a restart would lose.
  if (auto r = put_meta(*shared_->db, "machine", text); !r) return r;
  replace_machine(*shared_, std::move(m));
  return {};
}

// ---- state machine ----

AppliedState RaftStore::read_applied_state() {
  // Both fields are copied under one lock, so the membership belongs to the same record as the
  // applied id.
  std::lock_guard lock(shared_->machine_mutex);
  return {shared_->machine.last_applied, shared_->machine.membership};
}

StorageResult<void> RaftStore::apply_log_entries(std::span<const Entry> entries) {
  std::lock_guard writer(shared_->writer);
  // All changes go to this copy. If the save fails, the current record still stands at the last
  // batch that was stored.
  Machine m = current_machine();
  for (const Entry& e : entries) {
    // Moves for every entry, including blank ones and commands that are refused; otherwise the
    // applied position would fall behind the log.
    m.last_applied = e.log_id;
    if (const auto* n = std::get_if<Normal>(&e.payload)) {
      // A command that does not read is refused like any other the state does not take.
      if (auto c = consensus::state::parse_command(n->command))
        consensus::state::apply_command(m.agreed, *c, shared_->cluster_id, shared_->services);
    } else if (const auto* mem = e.membership()) {
      // Keeps the id of the entry that set the membership; a later membership in the same batch
      // replaces it.
      m.membership = LoggedMembership{e.log_id, *mem};
    }
  }
  // One save for the whole batch: three entries cost one commit and one publication. An empty
  // batch is saved and published too.
  return save_machine(std::move(m));
}

StorageResult<Snapshot> RaftStore::build_cluster_snapshot() {
  std::lock_guard writer(shared_->writer);
  Machine m = current_machine();
  StoredSnapshot stored;
  // The id is taken before the count goes up, because it already adds one. With index 7 and count
  // 1 it is "7-2", and the record then stores 2; the other order would give "7-3".
  stored.meta.snapshot_id = consensus::state::next_snapshot_id(m);
  m.snapshots += 1;
  const std::string data = consensus::state::agreed_to_json(m.agreed);
  stored.data.assign(data.begin(), data.end());
  stored.meta.last_log_id = m.last_applied;
  stored.meta.last_membership = m.membership;
  const std::string snapshot_text = stored_snapshot_to_json(stored);
  const std::string machine_text = machine_to_json(m);
  // The views point into the two strings above, which have to stay alive until `put_meta` returns.
  const std::pair<std::string_view, std::string_view> values[] = {{"snapshot", snapshot_text},
                                                                  {"machine", machine_text}};
  // Storing the new count with the snapshot keeps the id from being given out again after a
  // restart.
  if (auto r = put_meta(*shared_->db, values); !r) return std::unexpected(r.error());
  replace_machine(*shared_, std::move(m));
  // The parts may be moved out now, since their text was made and stored before.
  return Snapshot{std::move(stored.meta), std::move(stored.data)};
}

StorageResult<std::optional<Snapshot>> RaftStore::read_current_snapshot() {
  auto stored = read_meta<StoredSnapshot>(*shared_->db, "snapshot", [](const std::string& t) {
    return consensus::state::parse_stored_snapshot_json(t);
  });
  if (!stored) return std::unexpected(stored.error());
  // No snapshot has been built or installed yet, which is not an error.
  if (!*stored) return std::optional<Snapshot>();
  return std::optional<Snapshot>(Snapshot{std::move((*stored)->meta), std::move((*stored)->data)});
}

StorageResult<void> RaftStore::install_cluster_snapshot(const SnapshotMeta& meta,
                                                        const Bytes& data) {
  auto agreed = consensus::state::parse_agreed_json(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // The data is parsed before any lock or write, so a snapshot that does not read leaves the
  // record, the stored snapshot and the watch as they were.
  if (!agreed)
    return io_fail(ErrorSubject::of_snapshot(signature_of(meta)), ErrorVerb::Read,
                   json_error(agreed.error()));
  std::lock_guard writer(shared_->writer);
  // Starts from the current record because `snapshots` is not part of what arrives: the count for
  // this store's own ids carries on, while the other three fields are replaced.
  Machine m = current_machine();
  m.last_applied = meta.last_log_id;
  m.membership = meta.last_membership;
  m.agreed = std::move(*agreed);
  // Stores the bytes as received and does not write the parsed state anew, so reading the snapshot
  // back returns the same data.
  const std::string snapshot_text = stored_snapshot_to_json(StoredSnapshot{meta, data});
  const std::string machine_text = machine_to_json(m);
  const std::pair<std::string_view, std::string_view> values[] = {{"snapshot", snapshot_text},
                                                                  {"machine", machine_text}};
  if (auto r = put_meta(*shared_->db, values); !r) return r;
  replace_machine(*shared_, std::move(m));
  return {};
}

}  // namespace tavrin::consensus::store
