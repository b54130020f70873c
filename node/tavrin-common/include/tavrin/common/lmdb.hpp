#pragma once
// A small wrapper of LMDB: the open environment, transactions that are aborted on every way out
// unless they were committed, table handles, and cursors. Keys and values are byte strings (a
// `std::string_view` over the bytes); what a read returns points into the map and stays valid
// until its transaction ends. Every failure is a tavrin::Error with LMDB's text as its message and
// a kind callers may branch on: Capacity for a full map or table, Corrupt for a damaged file, Io
// (with `os_error`) for a failed system call.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tavrin/common/error.hpp"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace tavrin::lmdb {

// The error of an LMDB return code (never 0, nor MDB_NOTFOUND where absence is an answer).
Error error_of(int rc);

struct EnvOptions {
  unsigned max_tables = 2;
  std::size_t map_size = std::size_t{1} << 30;  // the largest the file may grow to
  // Read transactions not tied to the thread that began them.
  bool unbound_readers = false;
  unsigned mode = 0600;  // of a file that is made
};

// One open file (the path names the data file itself; LMDB keeps its lock file beside it).
class Env {
 public:
  Env() = default;
  Env(Env&& other) noexcept;
  Env& operator=(Env&& other) noexcept;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env();

  [[nodiscard]] static Result<Env> open(const std::filesystem::path& file,
                                        const EnvOptions& options);

  // Frees the reader slots of processes that ended without releasing them (a killed process
  // leaves its slot, which keeps old pages from reuse); the number freed.
  int clear_stale_readers();
  // Flushes what committed transactions wrote, even with the file opened for lazy writes.
  [[nodiscard]] Result<void> sync();
  // Closes the file now; no transaction of it may be open.
  void close();

  MDB_env* handle() const { return env_; }
  explicit operator bool() const { return env_ != nullptr; }

 private:
  explicit Env(MDB_env* env) : env_(env) {}
  MDB_env* env_ = nullptr;
};

struct TableOptions {
  bool create = true;         // make the table when it is missing (in a write transaction)
  bool integer_keys = false;  // keys are native unsigned integers, ordered by value
};

// A named table of an environment, valid for the environment's life once its transaction has
// committed.
struct Table {
  unsigned int dbi = 0;
};

struct Item {
  std::string_view key;
  std::string_view value;
};

class Txn;

// A cursor over one table of a transaction; closed when it goes out of scope. A transaction must
// stay where it is while a cursor of it is open.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();

  // Each moves the cursor and gives the item there, or nothing when there is none.
  [[nodiscard]] Result<std::optional<Item>> first();
  [[nodiscard]] Result<std::optional<Item>> last();
  [[nodiscard]] Result<std::optional<Item>> next();
  // The first item whose key is at or after `key`.
  [[nodiscard]] Result<std::optional<Item>> seek(std::string_view key);
  // Deletes the item under the cursor.
  [[nodiscard]] Result<void> remove();

 private:
  friend class Txn;
  Cursor(const Txn& txn, MDB_cursor* cursor) : txn_(&txn), cursor_(cursor) {}
  [[nodiscard]] Result<std::optional<Item>> move(int op, std::string_view key = {});
  const Txn* txn_;
  MDB_cursor* cursor_;
};

class Txn {
 public:
  enum class Access { Read, Write };

  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();  // aborts a transaction that was not committed

  [[nodiscard]] static Result<Txn> begin(const Env& env, Access access);
  [[nodiscard]] static Result<Txn> read(const Env& env) { return begin(env, Access::Read); }
  [[nodiscard]] static Result<Txn> write(const Env& env) { return begin(env, Access::Write); }

  [[nodiscard]] Result<Table> open_table(std::string_view name, TableOptions options = {});
  [[nodiscard]] Result<std::optional<std::string_view>> get(Table table,
                                                            std::string_view key) const;
  [[nodiscard]] Result<void> put(Table table, std::string_view key, std::string_view value);
  // Whether the key was there.
  [[nodiscard]] Result<bool> remove(Table table, std::string_view key);
  [[nodiscard]] Result<Cursor> cursor(Table table) const;
  // Ends the transaction; a failed commit has ended it as well, with nothing written.
  [[nodiscard]] Result<void> commit();

  bool writes() const { return access_ == Access::Write; }
  bool ended() const { return txn_ == nullptr; }

 private:
  Txn(MDB_txn* txn, Access access) : txn_(txn), access_(access) {}
  MDB_txn* txn_;
  Access access_;
};

// Byte strings as keys and values, and back.
inline std::string_view bytes_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// An integer key of a table with `integer_keys`: its bytes in the machine's order.
inline std::string_view integer_key(const std::uint64_t& v) {
  return {reinterpret_cast<const char*>(&v), sizeof v};
}

}  // namespace tavrin::lmdb
