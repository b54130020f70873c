#include <tavrin/raft/lmdb_store.hpp>

#include <lmdb.h>

#include <bit>
#include <cstring>
#include <utility>

#include <tavrin/common/json_io.hpp>
#include <tavrin/consensus/command.hpp>
#include <tavrin/raft/wire.hpp>

namespace tavrin::raft {

static_assert(std::endian::native == std::endian::little,
              "log indexes are stored as 8-byte little-endian integer keys");

class RaftDb {
 public:
  MDB_env* env = nullptr;
  MDB_dbi log = 0;
  MDB_dbi meta = 0;
  std::mutex tables_mutex;
  bool tables = false;
  ~RaftDb() {
    if (env) mdb_env_close(env);
  }
};

struct RaftStore::Shared {
  std::shared_ptr<RaftDb> db;
  mutable std::mutex machine_mutex;  // one copy or one replacement of `machine`
  Machine machine;
  // Held by an apply, a snapshot build or an install from its copy of the record to its save.
  std::mutex writer;
  std::shared_ptr<AgreedWatch> watch;
  std::optional<consensus::PublicKey> cluster_id;
  consensus::ApplyServices services;
};

namespace {

constexpr std::string_view kLogTable = "raft_log";
constexpr std::string_view kMetaTable = "raft_meta";

// ---- errors ----

ErrorChain kv_error(const char* kind, int rc) { return ErrorChain::of(kind, mdb_strerror(rc)); }
ErrorChain json_error(const Error& e) { return ErrorChain::of("JsonError", e.message); }

std::unexpected<StorageError> io_fail(ErrorSubject subject, ErrorVerb verb, ErrorChain cause) {
  return std::unexpected(StorageError::io(std::move(subject), verb, std::move(cause)));
}

SnapshotSignature signature_of(const SnapshotMeta& m) {
  return {m.last_log_id, m.last_membership.log_id, m.snapshot_id};
}

// ---- transactions ----

class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int begin(MDB_env* env, bool write) { return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  int commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // a failed commit has freed the transaction as well
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { close(); }
  // Before the commit of a write transaction, which would free the cursor itself.
  void close() {
    if (c_) mdb_cursor_close(c_);
    c_ = nullptr;
  }
  int open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &c_); }
  MDB_cursor* get() const { return c_; }

 private:
  MDB_cursor* c_ = nullptr;
};

MDB_val val_of(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view_of(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::optional<std::uint64_t> index_of(const MDB_val& k) {
  if (k.mv_size != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t i = 0;
  std::memcpy(&i, k.mv_data, sizeof i);
  return i;
}

// ---- records ----

// Reads the entry stored under `key`; an entry that names another index is refused.
StorageResult<Entry> decode_entry(const MDB_val& k, const MDB_val& v) {
  auto key = index_of(k);
  if (!key)
    return io_fail(ErrorSubject::logs(), ErrorVerb::Read,
                   ErrorChain::of("StorageError", "a log key that is not an 8-byte index"));
  auto e = json::from_json<Entry>(view_of(v));
  if (!e) return io_fail(ErrorSubject::logs(), ErrorVerb::Read, json_error(e.error()));
  if (e->log_id.index != *key)
    return io_fail(ErrorSubject::logs(), ErrorVerb::Read,
                   ErrorChain::of("StorageError", "the entry stored at index " + std::to_string(*key) +
                                                      " names index " + std::to_string(e->log_id.index)));
  return std::move(*e);
}

// One write transaction that puts every (key, text) pair into "raft_meta".
StorageResult<void> put_meta(RaftDb& db, std::span<const std::pair<std::string_view, std::string_view>> values) {
  const auto s = ErrorSubject::store();
  Txn txn;
  if (int rc = txn.begin(db.env, true)) return io_fail(s, ErrorVerb::Write, kv_error("TransactionError", rc));
  for (const auto& [key, text] : values) {
    MDB_val k = val_of(key), v = val_of(text);
    if (int rc = mdb_put(txn.get(), db.meta, &k, &v, 0))
      return io_fail(s, ErrorVerb::Write, kv_error("StorageError", rc));
  }
  if (int rc = txn.commit()) return io_fail(s, ErrorVerb::Write, kv_error("CommitError", rc));
  return {};
}

StorageResult<void> put_meta(RaftDb& db, std::string_view key, std::string_view text) {
  const std::pair<std::string_view, std::string_view> one[] = {{key, text}};
  return put_meta(db, one);
}

// The text under `key` of "raft_meta", or nothing when the key is absent.
StorageResult<std::optional<std::string>> get_meta(RaftDb& db, std::string_view key) {
  const auto s = ErrorSubject::store();
  Txn txn;
  if (int rc = txn.begin(db.env, false)) return io_fail(s, ErrorVerb::Read, kv_error("TransactionError", rc));
  MDB_val k = val_of(key), v;
  int rc = mdb_get(txn.get(), db.meta, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc) return io_fail(s, ErrorVerb::Read, kv_error("StorageError", rc));
  return std::optional<std::string>(std::string(view_of(v)));
}

template <class T, class Decode>
StorageResult<std::optional<T>> read_meta(RaftDb& db, std::string_view key, Decode&& decode) {
  auto text = get_meta(db, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>();
  Result<T> v = decode(**text);
  if (!v) return io_fail(ErrorSubject::store(), ErrorVerb::Read, json_error(v.error()));
  return std::optional<T>(std::move(*v));
}

Result<void> read_machine_fields(json::Reader& r, Machine& m) {
  return json::read_record(r, "struct Machine",
                           {{"last_applied", json::Need::Optional}, {"membership"}, {"agreed"}, {"snapshots"}},
                           [&](std::size_t i) -> Result<void> {
                             switch (i) {
                               case 0: return json::read_json(r, m.last_applied);
                               case 1: return read_json(r, m.membership);
                               case 2: return consensus::read_json(r, m.agreed);
                               default: return json::read_json(r, m.snapshots);
                             }
                           });
}

Result<void> read_snapshot_fields(json::Reader& r, StoredSnapshot& s) {
  return json::read_record(r, "struct StoredSnapshot", {{"meta"}, {"data"}}, [&](std::size_t i) -> Result<void> {
    if (i == 0) return read_json(r, s.meta);
    return json::assign(json::read_bytes(r), s.data);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::string machine_to_json(const Machine& m) {
  std::string out = "{\"last_applied\":";
  wire::write(out, m.last_applied);
  out += ",\"membership\":";
  wire::write(out, m.membership);
  out += ",\"agreed\":";
  out += consensus::agreed_to_json(m.agreed);
  out += ",\"snapshots\":";
  out += std::to_string(m.snapshots);
  out += '}';
  return out;
}

Result<Machine> parse_machine_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> Result<Machine> {
    Machine m;
    if (auto ok = read_machine_fields(r, m); !ok) return std::unexpected(ok.error());
    return m;
  });
}

std::string stored_snapshot_to_json(const StoredSnapshot& s) {
  std::string out = "{\"meta\":";
  wire::write(out, s.meta);
  out += ",\"data\":";
  wire::write_bytes(out, s.data);
  out += '}';
  return out;
}

Result<StoredSnapshot> parse_stored_snapshot_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> Result<StoredSnapshot> {
    StoredSnapshot s;
    if (auto ok = read_snapshot_fields(r, s); !ok) return std::unexpected(ok.error());
    return s;
  });
}

// ---------------------------------------------------------------------------------------------
// The watch

AgreedWatch::AgreedWatch(consensus::Agreed initial)
    : value_(std::make_shared<const consensus::Agreed>(std::move(initial))) {}

void AgreedWatch::publish(consensus::Agreed value) {
  auto v = std::make_shared<const consensus::Agreed>(std::move(value));
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
    ++version_;
  }
  changed_.notify_all();
}

std::pair<std::shared_ptr<const consensus::Agreed>, std::uint64_t> AgreedWatch::current() const {
  std::lock_guard lock(mutex_);
  return {value_, version_};
}

std::optional<std::pair<std::shared_ptr<const consensus::Agreed>, std::uint64_t>> AgreedWatch::wait_after(
    std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return version_ > seen; })) return std::nullopt;
  return std::pair{value_, version_};
}

AgreedReceiver::AgreedReceiver(std::shared_ptr<const AgreedWatch> watch)
    : watch_(std::move(watch)), seen_(watch_->current().second) {}

std::shared_ptr<const consensus::Agreed> AgreedReceiver::latest() const { return watch_->current().first; }

bool AgreedReceiver::has_changed() const { return watch_->current().second > seen_; }

std::shared_ptr<const consensus::Agreed> AgreedReceiver::take() {
  auto [v, version] = watch_->current();
  seen_ = version;
  return v;
}

std::shared_ptr<const consensus::Agreed> AgreedReceiver::wait_changed(std::chrono::milliseconds timeout) {
  auto got = watch_->wait_after(seen_, timeout);
  if (!got) return nullptr;
  seen_ = got->second;
  return got->first;
}

// ---------------------------------------------------------------------------------------------
// Opening

Result<std::shared_ptr<RaftDb>> open_raft_db(const std::filesystem::path& file, const RaftDbOptions& options) {
  auto db = std::make_shared<RaftDb>();
  const std::string where = "cannot open the raft store " + file.string();
  if (int rc = mdb_env_create(&db->env)) return fail(where + " (" + mdb_strerror(rc) + ")");
  mdb_env_set_maxdbs(db->env, 2);
  if (int rc = mdb_env_set_mapsize(db->env, options.map_size)) return fail(where + " (" + mdb_strerror(rc) + ")");
  // Read transactions are not tied to threads: the core, the state machine and the replication
  // read from threads of their own.
  if (int rc = mdb_env_open(db->env, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600))
    return fail(where + " (" + mdb_strerror(rc) + ")");
  // Reader slots left behind by a process that was killed would keep old pages from reuse.
  int dead = 0;
  mdb_reader_check(db->env, &dead);
  return db;
}

Result<OpenedRaftStore> open_raft_storage(std::shared_ptr<RaftDb> db, std::optional<consensus::PublicKey> cluster_id,
                                          consensus::ApplyServices services) {
  {
    std::lock_guard lock(db->tables_mutex);
    if (!db->tables) {
      Txn txn;
      if (int rc = txn.begin(db->env, true)) return fail(std::string("raft store: ") + mdb_strerror(rc));
      MDB_dbi log = 0, meta = 0;
      if (int rc = mdb_dbi_open(txn.get(), std::string(kLogTable).c_str(), MDB_CREATE | MDB_INTEGERKEY, &log))
        return fail(std::string("raft store: table raft_log: ") + mdb_strerror(rc));
      if (int rc = mdb_dbi_open(txn.get(), std::string(kMetaTable).c_str(), MDB_CREATE, &meta))
        return fail(std::string("raft store: table raft_meta: ") + mdb_strerror(rc));
      if (int rc = txn.commit()) return fail(std::string("raft store: ") + mdb_strerror(rc));
      db->log = log;
      db->meta = meta;
      db->tables = true;
    }
  }

  auto stored = read_meta<Machine>(*db, "machine", [](const std::string& t) { return parse_machine_json(t); });
  if (!stored) return fail(stored.error().message());

  auto shared = std::make_shared<RaftStore::Shared>();
  shared->db = db;
  if (*stored) shared->machine = std::move(**stored);
  shared->watch = std::make_shared<AgreedWatch>(consensus::clone_cluster_state(shared->machine.agreed));
  shared->cluster_id = cluster_id;
  shared->services = std::move(services);
  RaftStore store(shared);
  AgreedReceiver receiver(shared->watch);
  return OpenedRaftStore{std::move(store), RaftStateFeed{std::move(db), std::move(receiver)}};
}

Result<OpenedRaftStore> open_raft_store(const std::filesystem::path& file, std::optional<consensus::PublicKey> cluster_id,
                                        consensus::ApplyServices services, const RaftDbOptions& options) {
  auto db = open_raft_db(file, options);
  if (!db) return std::unexpected(db.error());
  return open_raft_storage(std::move(*db), cluster_id, std::move(services));
}

// ---------------------------------------------------------------------------------------------
// The store

RaftStore::RaftStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

const std::shared_ptr<RaftDb>& RaftStore::db() const { return shared_->db; }
const std::optional<consensus::PublicKey>& RaftStore::cluster_id() const { return shared_->cluster_id; }
AgreedReceiver RaftStore::subscribe() const { return AgreedReceiver(shared_->watch); }

StorageResult<std::optional<Vote>> RaftStore::read_vote() {
  return read_meta<Vote>(*shared_->db, "vote", [](const std::string& t) { return json::from_json<Vote>(t); });
}

StorageResult<std::optional<LogId>> RaftStore::read_committed() {
  auto v = read_meta<std::optional<LogId>>(*shared_->db, "committed", [](const std::string& t) {
    return json::from_json<std::optional<LogId>>(t);
  });
  if (!v) return std::unexpected(v.error());
  return *v ? **v : std::nullopt;
}

StorageResult<std::optional<LogId>> RaftStore::read_purged() {
  return read_meta<LogId>(*shared_->db, "purged", [](const std::string& t) { return json::from_json<LogId>(t); });
}

StorageResult<LogState> RaftStore::read_log_state() {
  auto purged = read_purged();
  if (!purged) return std::unexpected(purged.error());
  RaftDb& db = *shared_->db;
  const auto s = ErrorSubject::logs();
  Txn txn;
  if (int rc = txn.begin(db.env, false)) return io_fail(s, ErrorVerb::Read, kv_error("TransactionError", rc));
  Cursor cur;
  if (int rc = cur.open(txn.get(), db.log)) return io_fail(s, ErrorVerb::Read, kv_error("TableError", rc));
  MDB_val k, v;
  int rc = mdb_cursor_get(cur.get(), &k, &v, MDB_LAST);
  if (rc == MDB_NOTFOUND) return LogState{*purged, *purged};
  if (rc) return io_fail(s, ErrorVerb::Read, kv_error("StorageError", rc));
  auto last = decode_entry(k, v);
  if (!last) return std::unexpected(last.error());
  return LogState{*purged, last->log_id};
}

StorageResult<std::vector<Entry>> RaftStore::read_log_entries(std::uint64_t start, std::uint64_t end) {
  std::vector<Entry> out;
  if (start >= end) return out;
  RaftDb& db = *shared_->db;
  const auto s = ErrorSubject::logs();
  Txn txn;
  if (int rc = txn.begin(db.env, false)) return io_fail(s, ErrorVerb::Read, kv_error("TransactionError", rc));
  Cursor cur;
  if (int rc = cur.open(txn.get(), db.log)) return io_fail(s, ErrorVerb::Read, kv_error("TableError", rc));
  MDB_val k{sizeof start, &start}, v;
  int rc = mdb_cursor_get(cur.get(), &k, &v, MDB_SET_RANGE);
  while (rc == 0) {
    auto key = index_of(k);
    if (key && *key >= end) break;
    auto e = decode_entry(k, v);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
    rc = mdb_cursor_get(cur.get(), &k, &v, MDB_NEXT);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return io_fail(s, ErrorVerb::Read, kv_error("StorageError", rc));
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
  Txn txn;
  if (int rc = txn.begin(db.env, true)) return io_fail(s, ErrorVerb::Write, kv_error("TransactionError", rc));
  std::string text;
  for (const Entry& e : entries) {
    text.clear();
    wire::write(text, e);
    std::uint64_t index = e.log_id.index;
    MDB_val k{sizeof index, &index}, v = val_of(text);
    if (int rc = mdb_put(txn.get(), db.log, &k, &v, 0))
      return io_fail(s, ErrorVerb::Write, kv_error("StorageError", rc));
  }
  if (int rc = txn.commit()) return io_fail(s, ErrorVerb::Write, kv_error("CommitError", rc));
  return {};
}

namespace {

// Removes the entries from the top (MDB_LAST, while the index is at or above `bound`) or from the
// bottom (MDB_FIRST, while it is at or below `bound`), in one transaction.
StorageResult<void> remove_entries(RaftDb& db, MDB_cursor_op from, std::uint64_t bound) {
  const auto s = ErrorSubject::logs();
  Txn txn;
  if (int rc = txn.begin(db.env, true)) return io_fail(s, ErrorVerb::Write, kv_error("TransactionError", rc));
  Cursor cur;
  if (int rc = cur.open(txn.get(), db.log)) return io_fail(s, ErrorVerb::Write, kv_error("TableError", rc));
  MDB_val k, v;
  int rc;
  while ((rc = mdb_cursor_get(cur.get(), &k, &v, from)) == 0) {
    auto key = index_of(k);
    if (key && (from == MDB_LAST ? *key < bound : *key > bound)) break;
    if ((rc = mdb_cursor_del(cur.get(), 0)) != 0) return io_fail(s, ErrorVerb::Write, kv_error("StorageError", rc));
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return io_fail(s, ErrorVerb::Write, kv_error("StorageError", rc));
  cur.close();
  if ((rc = txn.commit()) != 0) return io_fail(s, ErrorVerb::Write, kv_error("CommitError", rc));
  return {};
}

}  // namespace

StorageResult<void> RaftStore::truncate_log_from(const LogId& from) {
  return remove_entries(*shared_->db, MDB_LAST, from.index);
}

StorageResult<void> RaftStore::purge_log_through(const LogId& upto) {
  if (auto r = put_meta(*shared_->db, "purged", wire::text(upto)); !r) return r;
  return remove_entries(*shared_->db, MDB_FIRST, upto.index);
}

// ---- the record ----

Machine RaftStore::current_machine() const {
  std::lock_guard lock(shared_->machine_mutex);
  return shared_->machine;
}

namespace {

// Makes `m` the current record and publishes its state; the caller has stored it.
void replace_machine(RaftStore::Shared& sh, Machine m) {
  consensus::Agreed published = consensus::clone_cluster_state(m.agreed);
  {
    std::lock_guard lock(sh.machine_mutex);
    sh.machine = std::move(m);
  }
  sh.watch->publish(std::move(published));
}

}  // namespace

StorageResult<void> RaftStore::save_machine(Machine m) {
  std::string text = machine_to_json(m);
  if (auto r = put_meta(*shared_->db, "machine", text); !r) return r;
  replace_machine(*shared_, std::move(m));
  return {};
}

// ---- state machine ----

AppliedState RaftStore::read_applied_state() {
  std::lock_guard lock(shared_->machine_mutex);
  return {shared_->machine.last_applied, shared_->machine.membership};
}

StorageResult<void> RaftStore::apply_log_entries(std::span<const Entry> entries) {
  std::lock_guard writer(shared_->writer);
  Machine m = current_machine();
  for (const Entry& e : entries) {
    m.last_applied = e.log_id;
    if (const auto* n = std::get_if<Normal>(&e.payload)) {
      // A command that does not read is refused like any other the state does not take.
      if (auto c = consensus::parse_command(n->command))
        consensus::apply_command(m.agreed, *c, shared_->cluster_id, shared_->services);
    } else if (const auto* mem = e.membership()) {
      m.membership = LoggedMembership{e.log_id, *mem};
    }
  }
  return save_machine(std::move(m));
}

StorageResult<Snapshot> RaftStore::build_cluster_snapshot() {
  std::lock_guard writer(shared_->writer);
  Machine m = current_machine();
  m.snapshots += 1;
  StoredSnapshot stored;
  const std::string data = consensus::agreed_to_json(m.agreed);
  stored.data.assign(data.begin(), data.end());
  stored.meta.last_log_id = m.last_applied;
  stored.meta.last_membership = m.membership;
  stored.meta.snapshot_id =
      std::to_string(m.last_applied ? m.last_applied->index : 0) + "-" + std::to_string(m.snapshots);
  const std::string snapshot_text = stored_snapshot_to_json(stored);
  const std::string machine_text = machine_to_json(m);
  const std::pair<std::string_view, std::string_view> values[] = {{"snapshot", snapshot_text},
                                                                  {"machine", machine_text}};
  if (auto r = put_meta(*shared_->db, values); !r) return std::unexpected(r.error());
  replace_machine(*shared_, std::move(m));
  return Snapshot{std::move(stored.meta), std::move(stored.data)};
}

StorageResult<std::optional<Snapshot>> RaftStore::read_current_snapshot() {
  auto stored = read_meta<StoredSnapshot>(*shared_->db, "snapshot",
                                          [](const std::string& t) { return parse_stored_snapshot_json(t); });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Snapshot>();
  return std::optional<Snapshot>(Snapshot{std::move((*stored)->meta), std::move((*stored)->data)});
}

StorageResult<void> RaftStore::install_cluster_snapshot(const SnapshotMeta& meta, const Bytes& data) {
  auto agreed = consensus::parse_agreed_json(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!agreed) return io_fail(ErrorSubject::of_snapshot(signature_of(meta)), ErrorVerb::Read, json_error(agreed.error()));
  std::lock_guard writer(shared_->writer);
  Machine m = current_machine();
  m.last_applied = meta.last_log_id;
  m.membership = meta.last_membership;
  m.agreed = std::move(*agreed);
  const std::string snapshot_text = stored_snapshot_to_json(StoredSnapshot{meta, data});
  const std::string machine_text = machine_to_json(m);
  const std::pair<std::string_view, std::string_view> values[] = {{"snapshot", snapshot_text},
                                                                  {"machine", machine_text}};
  if (auto r = put_meta(*shared_->db, values); !r) return r;
  replace_machine(*shared_, std::move(m));
  return {};
}

}  // namespace tavrin::raft
