// The LMDB wrapper: environments, transactions, tables and cursors, with errors by kind.
#include "tavrin/common/lmdb.hpp"

#include <fcntl.h>
#include <lmdb.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tavrin::lmdb {

namespace {
// MDB_val has no const pointer, hence the cast; the calls below only read the bytes passed in.
MDB_val val_of(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into LMDB's memory map and copies nothing. It holds until the transaction ends
// or, in a write transaction, until the next change, so anything needed longer must be copied.
std::string_view view_of(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}
}  // namespace

// Sorts LMDB and system codes into kinds a caller can act on. LMDB codes not listed stay Failed.
Error error_of(int rc) {
  ErrorKind kind = ErrorKind::Failed;
  switch (rc) {
    case MDB_MAP_FULL:
    case MDB_DBS_FULL:
    case MDB_READERS_FULL:
    case MDB_TXN_FULL:
    case MDB_CURSOR_FULL:
    case MDB_PAGE_FULL:
    case MDB_TLS_FULL:
    case ENOMEM: kind = ErrorKind::Capacity; break;
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH: kind = ErrorKind::Corrupt; break;
    case MDB_BAD_VALSIZE: kind = ErrorKind::TooLarge; break;
    case MDB_NOTFOUND: kind = ErrorKind::NotFound; break;
    case MDB_KEYEXIST: kind = ErrorKind::Refused; break;
    default:
      // LMDB's own codes lie below zero; the rest are the system's error numbers.
      if (rc > 0) kind = ErrorKind::Io;
  }
  Error e(kind, mdb_strerror(rc));
  // ENOMEM is sorted under Capacity above, so it carries no os_error although it is a system
  // number.
  if (kind == ErrorKind::Io) e.os_error = rc;
  return e;
}

namespace {
std::unexpected<Error> failed(int rc) { return std::unexpected(error_of(rc)); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Env

Env::Env(Env&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
Env& Env::operator=(Env&& other) noexcept {
  // Without this test, moving an environment into itself would close the handle it is meant to
  // keep.
  if (this != &other) {
    close();
    env_ = std::exchange(other.env_, nullptr);
  }
  return *this;
}
Env::~Env() { close(); }

Result<Env> Env::open(const std::filesystem::path& file, const EnvOptions& options) {
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw)) return failed(rc);
  // The handle gets its owner at once, so each failure below closes it on return; LMDB wants that
  // even when mdb_env_open fails.
  Env env(raw);
  // LMDB accepts the table limit only before the environment is opened.
  if (int rc = mdb_env_set_maxdbs(raw, options.max_tables)) return failed(rc);
  if (int rc = mdb_env_set_mapsize(raw, options.map_size)) return failed(rc);
  // MDB_NOSUBDIR makes the path name the data file itself and not a directory. MDB_NOTLS ties a
  // reader slot to its transaction instead of its thread, so one thread can hold several read
  // transactions.
  const unsigned flags = MDB_NOSUBDIR | (options.unbound_readers ? MDB_NOTLS : 0u);
  if (int rc = mdb_env_open(raw, file.c_str(), flags, static_cast<mdb_mode_t>(options.mode)))
    return failed(rc);
  // LMDB opens its lock file and its second descriptor of the data file close-on-exec, not the one
  // it reads through, which a program this process starts would then hold.
  mdb_filehandle_t fd = -1;
  if (mdb_env_get_fd(raw, &fd) == 0 && fd >= 0)
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return env;
}

// Frees reader slots left by processes that have died, which would otherwise keep old pages from
// being reused. Returns how many were freed, 0 when there is no environment.
int Env::clear_stale_readers() {
  int dead = 0;
  if (env_) mdb_reader_check(env_, &dead);
  return dead;
}

Result<void> Env::sync() {
  // The 1 forces a synchronous flush whatever the environment's sync flags.
  if (int rc = mdb_env_sync(env_, 1)) return failed(rc);
  return {};
}

void Env::close() {
  if (env_) mdb_env_close(env_);
  // Cleared so that a second close, such as the destructor's, does nothing.
  env_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Txn

Txn::Txn(Txn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)), access_(other.access_) {}

// A transaction that was not committed is rolled back here; commit and a move leave txn_ null.
Txn::~Txn() {
  if (txn_) mdb_txn_abort(txn_);
}

Result<Txn> Txn::begin(const Env& env, Access access) {
  MDB_txn* txn = nullptr;
  // LMDB allows one write transaction at a time, so a second one waits here until the first ends.
  if (int rc = mdb_txn_begin(env.handle(), nullptr, access == Access::Write ? 0 : MDB_RDONLY, &txn))
    return failed(rc);
  return Txn(txn, access);
}

Result<Table> Txn::open_table(std::string_view name, TableOptions options) {
  // LMDB needs a terminating zero, which a string_view does not promise.
  const std::string zname(name);
  const unsigned flags =
      (options.create ? MDB_CREATE : 0u) | (options.integer_keys ? MDB_INTEGERKEY : 0u);
  Table t;
  if (int rc = mdb_dbi_open(txn_, zname.c_str(), flags, &t.dbi)) return failed(rc);
  return t;
}

Result<std::optional<std::string_view>> Txn::get(Table table, std::string_view key) const {
  MDB_val k = val_of(key), v;
  const int rc = mdb_get(txn_, table.dbi, &k, &v);
  // A missing key is an empty result and not an error.
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc) return failed(rc);
  return std::optional<std::string_view>(view_of(v));
}

Result<void> Txn::put(Table table, std::string_view key, std::string_view value) {
  MDB_val k = val_of(key), v = val_of(value);
  // With no flags set, an existing value under the key is replaced.
  if (int rc = mdb_put(txn_, table.dbi, &k, &v, 0)) return failed(rc);
  return {};
}

Result<bool> Txn::remove(Table table, std::string_view key) {
  MDB_val k = val_of(key);
  const int rc = mdb_del(txn_, table.dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc) return failed(rc);
  return true;
}

Result<Cursor> Txn::cursor(Table table) const {
  MDB_cursor* c = nullptr;
  if (int rc = mdb_cursor_open(txn_, table.dbi, &c)) return failed(rc);
  // The cursor looks back at this Txn when it is destroyed, so the Txn must outlive it and stay in
  // place.
  return Cursor(*this, c);
}

Result<void> Txn::commit() {
  // LMDB frees the transaction even when the commit fails, so the pointer is given up first and
  // the destructor cannot abort it again.
  const int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  if (rc) return failed(rc);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Cursor

Cursor::Cursor(Cursor&& other) noexcept
    : txn_(other.txn_), cursor_(std::exchange(other.cursor_, nullptr)) {}

Cursor::~Cursor() {
  // The end of a write transaction has freed its cursors; those of a read one stay to be closed.
  if (cursor_ && (!txn_->writes() || !txn_->ended())) mdb_cursor_close(cursor_);
}

// k serves both ways: MDB_SET_RANGE reads the wanted key from it, and on success LMDB points it at
// the key found. Running off either end gives an empty result.
Result<std::optional<Item>> Cursor::move(int op, std::string_view key) {
  MDB_val k = val_of(key), v;
  const int rc = mdb_cursor_get(cursor_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc == MDB_NOTFOUND) return std::optional<Item>();
  if (rc) return failed(rc);
  return std::optional<Item>(Item{view_of(k), view_of(v)});
}

Result<std::optional<Item>> Cursor::first() { return move(MDB_FIRST); }
Result<std::optional<Item>> Cursor::last() { return move(MDB_LAST); }
Result<std::optional<Item>> Cursor::next() { return move(MDB_NEXT); }
// Finds the first key equal to or after the given one: with the keys b and d, seeking c lands on
// d.
Result<std::optional<Item>> Cursor::seek(std::string_view key) { return move(MDB_SET_RANGE, key); }

// Needs a cursor that stands on an item. The cursor stays usable, and next goes on with the item
// after the removed one.
Result<void> Cursor::remove() {
  if (int rc = mdb_cursor_del(cursor_, 0)) return failed(rc);
  return {};
}

}  // namespace tavrin::lmdb
