/*
 * Builds Raft records with fixed values and runs one store at a time on one path. The builders put
 * node 1 into the ids of the entries they make, so a test can work out a whole record in advance
 * and compare it. StoreTest owns the opened store, and RawFile reaches the same path through LMDB
 * directly. The two must take turns: LMDB does not support one process holding the same file open
 * twice, so close the store before making a RawFile, and let that go before opening again.
 */
#pragma once
// A Raft store file in a temporary folder, opened and reopened as a restart would, and direct
// access to its tables for planting records that the store itself never writes.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/consensus/raft/wire.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::consensus::store::testing {

using namespace raft;  // the core's vocabulary

inline LogId lid(std::uint64_t term, std::uint64_t node, std::uint64_t index) {
  return {{term, node}, index};
}

inline Entry blank(std::uint64_t index, std::uint64_t term = 1) {
  return {lid(term, 1, index), Blank{}};
}

// The unsigned form of a name change; applying it sets the name but leaves the count of signed
// changes alone.
inline std::string set_name_command(const std::string& name) {
  return consensus::state::command_json(
      consensus::state::Command{consensus::state::command::SetName{name}});
}

// The key of the cluster that the tests' stores belong to.
inline consensus::state::SigningKey cluster_key() {
  // A fixed seed gives the same key on each call, so signatures made in signed_name_command match
  // the id from cluster_id_of_key.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return consensus::state::SigningKey::from_seed(seed);
}
// The cluster id of that key.
inline ClusterId cluster_id_of_key() { return ClusterId{cluster_key().public_key.bytes}; }

// The cluster key's signed change of the cluster's name, as the n-th change; a bad signature when
// `good` is false.
inline std::string signed_name_command(std::uint64_t n, const std::string& name, bool good = true) {
  // `n` counts from 0: the first signed change that a cluster takes has n = 0, the next n = 1.
  auto c = consensus::state::sign_change(
      cluster_key(), n, consensus::state::Change{consensus::state::change::SetName{name}}, 1000);
  // One flipped bit keeps the command readable, so it fails on its signature and not on its form.
  if (!good) std::get<consensus::state::command::Signed>(c.v).signature[0] ^= 1;
  return consensus::state::command_json(c);
}

inline Entry normal(std::uint64_t index, std::string command, std::uint64_t term = 1) {
  return {lid(term, 1, index), Normal{std::move(command)}};
}

inline Membership membership_of(std::set<RaftId> voters) {
  Membership m;
  m.configs.push_back(voters);
  // The address is one digit repeated 64 times, taken from the id modulo 10: id 2 gives 64 twos,
  // and so does id 12.
  for (RaftId id : voters)
    m.nodes[id] = NodeAddr{std::string(64, static_cast<char>('0' + id % 10))};
  return m;
}

// Both ends are included: blanks(4, 5) gives entries 4 and 5, and a `from` above `to` gives none.
inline std::vector<Entry> blanks(std::uint64_t from, std::uint64_t to, std::uint64_t term = 1) {
  std::vector<Entry> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(blank(i, term));
  return out;
}

inline std::vector<std::uint64_t> indexes(const std::vector<Entry>& es) {
  std::vector<std::uint64_t> out;
  for (const auto& e : es) out.push_back(e.log_id.index);
  return out;
}

// The tables of a closed store file, read and written directly.
class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& file) {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    // LMDB takes the number of named tables only before the environment is opened.
    mdb_env_set_maxdbs(env_, 2);
    EXPECT_EQ(mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    // Integer keys are compared as native numbers, so index 9 sorts before 10; keys must be passed
    // as the raw eight bytes.
    EXPECT_EQ(mdb_dbi_open(txn, "raft_log", MDB_CREATE | MDB_INTEGERKEY, &log_), 0);
    EXPECT_EQ(mdb_dbi_open(txn, "raft_meta", MDB_CREATE, &meta_), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
  }
  ~RawFile() { mdb_env_close(env_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  std::optional<std::string> meta(const std::string& key) {
    return get(meta_, key.data(), key.size());
  }
  std::optional<std::string> log(std::uint64_t index) { return get(log_, &index, sizeof index); }
  void put_meta(const std::string& key, const std::string& text) {
    put(meta_, key.data(), key.size(), text);
  }
  void put_log(std::uint64_t index, const std::string& text) {
    put(log_, &index, sizeof index, text);
  }
  std::size_t meta_count() { return count(meta_); }
  std::size_t log_count() { return count(log_); }

 private:
  std::optional<std::string> get(MDB_dbi dbi, const void* key, std::size_t n) {
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    MDB_val k{n, const_cast<void*>(key)}, v;
    std::optional<std::string> out;
    // The value points into the map and is valid only until the transaction ends, so it is copied
    // out before the abort.
    if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return out;
  }
  void put(MDB_dbi dbi, const void* key, std::size_t n, const std::string& text) {
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    MDB_val k{n, const_cast<void*>(key)}, v{text.size(), const_cast<char*>(text.data())};
    EXPECT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
  }
  std::size_t count(MDB_dbi dbi) {
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    MDB_stat st{};
    mdb_stat(txn, dbi, &st);
    mdb_txn_abort(txn);
    return st.ms_entries;
  }

  MDB_env* env_ = nullptr;
  MDB_dbi log_ = 0, meta_ = 0;
};

// A store file that a test opens, closes and reopens.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path / std::string(kRaftStoreFileName); }

  RaftStore& open(RaftDbOptions options = {}) {
    // The old store must be closed before the file is opened again. This also ends the life of
    // references returned by earlier calls.
    opened_.reset();
    auto o = open_raft_store(file(), cluster_id_of_key(), {}, options);
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
    // ASSERT macros cannot be used in a function that returns a value, so a throw ends the test
    // here.
    if (!o) throw std::runtime_error("open failed");
    opened_.emplace(std::move(*o));
    return opened_->store;
  }
  Result<OpenedRaftStore> try_open() {
    opened_.reset();
    return open_raft_store(file(), cluster_id_of_key());
  }
  void close() { opened_.reset(); }
  RaftStore& store() { return opened_->store; }
  RaftStateFeed& feed() { return opened_->feed; }

  // Members are destroyed in reverse order, so the store closes before its folder object goes.
  test_support::TempFolder dir_;
  std::optional<OpenedRaftStore> opened_;
};

inline const StorageIoError& io_error(const StorageError& e) {
  return std::get<StorageIoError>(e.error);
}

}  // namespace tavrin::consensus::store::testing
