/*
 * Keeps the cluster membership, the relay list and the member records in one LMDB file with two
 * tables, and parses relay addresses from text. open_state_store comes first: it locks the file to
 * one holder and opens both tables, whose handles the reading and saving functions take from the
 * shared Env. Reads copy their values out before their transaction ends, and each save is one
 * write transaction that takes effect whole or not at all. Members are stored as encoded
 * v1::Member messages under their 32-byte id.
 */
#include "tavrin/facilities/state_store.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <tavrin/v1/membership.hpp>

namespace tavrin::facilities {

// Held through a shared pointer, so the file stays open and locked until the last holder is gone.
// The starting values let the destructor clean up after an opening that failed halfway.
struct StateStore::Env {
  MDB_env* env = nullptr;
  MDB_dbi meta = 0;
  MDB_dbi members = 0;
  int lock_fd = -1;
  ~Env() {
    // The environment closes before the lock is released, so another process can't get the lock
    // while this one still has the file open in LMDB.
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

StateStore::StateStore(std::filesystem::path data_dir, std::shared_ptr<Env> env)
    : data_dir_(std::move(data_dir)), env_(std::move(env)) {}

MDB_env* StateStore::env_handle() const { return env_->env; }

namespace {

std::unexpected<Error> state_error(int rc) { return fail(std::string("state: ") + mdb_strerror(rc)); }

// One transaction, aborted unless committed.
class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int begin(MDB_env* env, bool write) { return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  int commit() {
    const int rc = mdb_txn_commit(txn_);
    // LMDB frees the transaction even when the commit fails, so the pointer is cleared either way;
    // otherwise the destructor would abort freed memory.
    txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Points at the caller's bytes without copying them, so they must outlive the LMDB call. The
// const_cast is there because MDB_val has no const form; these calls only read through it.
MDB_val val_of(std::span<const std::uint8_t> bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}
MDB_val val_of(std::string_view text) { return MDB_val{text.size(), const_cast<char*>(text.data())}; }

// A missing key is an empty optional and not an error. The value is copied because LMDB's pointer
// is good only until the transaction ends.
Result<std::optional<Bytes>> read_meta_value(MDB_txn* txn, MDB_dbi meta, std::string_view key) {
  MDB_val k = val_of(key), v;
  const int rc = mdb_get(txn, meta, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<Bytes>();
  if (rc != 0) return state_error(rc);
  const auto* p = static_cast<const std::uint8_t*>(v.mv_data);
  return std::optional<Bytes>(Bytes(p, p + v.mv_size));
}

// Runs `write` inside one write transaction and commits it; nothing stays of a failed one.
template <class F>
Result<void> in_write_txn(const StateStore& store, F&& write) {
  Txn txn;
  if (int rc = txn.begin(store.env().env, true); rc != 0) return state_error(rc);
  // On an error the return destroys txn, which aborts it. LMDB allows one write transaction at a
  // time, so `write` must work with the transaction it is given: calling a save function from
  // inside it would wait forever.
  if (auto r = write(txn.get()); !r) return r;
  if (int rc = txn.commit(); rc != 0) return state_error(rc);
  return {};
}

Result<void> put(MDB_txn* txn, MDB_dbi dbi, MDB_val key, MDB_val value) {
  if (int rc = mdb_put(txn, dbi, &key, &value, 0); rc != 0) return state_error(rc);
  return {};
}

v1::Member to_message(const MemberRecord& r) {
  v1::Member m;
  m.id = v1::NodeId{.ed25519_public_key = Bytes(r.id.begin(), r.id.end())};
  m.device = r.device;
  m.membership_token = r.membership_token;
  m.joined_unix_ms = r.joined_unix_ms;
  for (const auto& a : r.direct_addresses) m.direct_addresses.push_back(membership::socket_addr_text(a));
  return m;
}

// Strict about the id, which must be present, 32 bytes long and a valid Ed25519 key; the length
// check is also what makes the memcpy below fit.
Result<MemberRecord> from_message(std::span<const std::uint8_t> bytes) {
  auto m = v1::Member::decode(bytes);
  if (!m) return fail("state: " + m.error().message());
  if (!m->id) return fail("state: a member without an id");
  const Bytes& id = m->id->ed25519_public_key;
  if (id.size() != 32) return fail("state: a malformed member id");
  if (auto ok = membership::check_ed25519_public_key(id); !ok) return fail("state: " + ok.error().message);
  MemberRecord r;
  std::memcpy(r.id.data(), id.data(), 32);
  if (m->device) r.device = std::move(*m->device);
  r.membership_token = std::move(m->membership_token);
  r.joined_unix_ms = m->joined_unix_ms;
  // An address that can't be parsed is left out and the rest of the record is still used.
  for (const std::string& t : m->direct_addresses)
    if (auto a = membership::parse_socket_addr(t)) r.direct_addresses.push_back(*a);
  return r;
}

// Returns the members in the order of their id bytes, which is how LMDB sorts keys. One unreadable
// record fails the whole call, so callers never get a partial list.
Result<std::vector<MemberRecord>> load_members_in(MDB_txn* txn, MDB_dbi members) {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, members, &cursor); rc != 0) return state_error(rc);
  std::vector<MemberRecord> out;
  MDB_val k, v;
  // An empty table answers MDB_NOTFOUND at once, so the loop is skipped and the list is empty.
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  while (rc == 0) {
    auto r = from_message({static_cast<const std::uint8_t*>(v.mv_data), v.mv_size});
    if (!r) {
      // LMDB does not close the cursor of a read-only transaction with it, so each way out closes
      // it by hand.
      mdb_cursor_close(cursor);
      return std::unexpected(r.error());
    }
    out.push_back(std::move(*r));
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  // MDB_NOTFOUND is the normal end of the walk; another code means that the list is incomplete.
  if (rc != MDB_NOTFOUND) return state_error(rc);
  return out;
}

Result<void> put_member(MDB_txn* txn, MDB_dbi members, const MemberRecord& r) {
  // Needs a name of its own: val_of only points at the bytes, and they have to live through the
  // put.
  const Bytes value = to_message(r).encode_to_bytes();
  return put(txn, members, val_of(r.id), val_of(value));
}

}  // namespace

Result<StateStore> open_state_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("creating the data directory: " + ec.message());
  const std::string opening = "opening " + std::string(kStateFileName) + ": ";
  const std::filesystem::path file = data_dir / kStateFileName;

  auto env = std::make_shared<StateStore::Env>();
  if (int rc = mdb_env_create(&env->env); rc != 0) return fail(opening + mdb_strerror(rc));
  // One for each named table, meta and members. A third table needs a higher number here, and LMDB
  // takes it only before the environment is opened.
  mdb_env_set_maxdbs(env->env, 2);
  // 1 GiB is the most the file can grow to; a write that needs more fails.
  mdb_env_set_mapsize(env->env, std::size_t{1} << 30);
  // MDB_NOSUBDIR makes the path name the data file itself and not a folder, and 0600 leaves it to
  // its owner.
  if (int rc = mdb_env_open(env->env, file.c_str(), MDB_NOSUBDIR, 0600); rc != 0) return fail(opening + mdb_strerror(rc));
  // LMDB itself lets several processes share a file; this store is one process's at a time.
  env->lock_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (env->lock_fd < 0) return fail(opening + std::strerror(errno));
  // LOCK_NB gives an answer at once instead of waiting for the other holder. The lock lasts as
  // long as the descriptor, which Env keeps.
  if (::flock(env->lock_fd, LOCK_EX | LOCK_NB) != 0)
    return fail(opening + (errno == EWOULDBLOCK ? std::string("the file is in use by another process (is the node running?)")
                                                 : std::string(std::strerror(errno))));

  Txn txn;
  // Creating the tables needs a write transaction, and their handles become usable by later
  // transactions only once it commits. txn is declared after env, so an early return aborts it
  // before the environment closes.
  if (int rc = txn.begin(env->env, true); rc != 0) return state_error(rc);
  if (int rc = mdb_dbi_open(txn.get(), "meta", MDB_CREATE, &env->meta); rc != 0) return state_error(rc);
  if (int rc = mdb_dbi_open(txn.get(), "members", MDB_CREATE, &env->members); rc != 0) return state_error(rc);
  if (int rc = txn.commit(); rc != 0) return state_error(rc);
  return StateStore(data_dir, std::move(env));
}

Result<std::optional<ClusterMembership>> read_membership(const StateStore& store) {
  Txn txn;
  if (int rc = txn.begin(store.env().env, false); rc != 0) return state_error(rc);
  std::optional<Bytes> values[3];
  const char* keys[3] = {"cluster_id", "cluster_name", "token"};
  for (int i = 0; i < 3; ++i) {
    auto v = read_meta_value(txn.get(), store.env().meta, keys[i]);
    if (!v) return std::unexpected(v.error());
    values[i] = std::move(*v);
  }
  // A device is a member only when all three values are there. A name saved alone by
  // save_cluster_name therefore still reads as no membership.
  if (!values[0] || !values[1] || !values[2]) return std::optional<ClusterMembership>();
  auto id = parse_cluster_id(*values[0]);
  if (!id) return fail("state: " + id.error().message);
  const std::string name(values[1]->begin(), values[1]->end());
  if (!proto::valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
    return fail("state: invalid utf-8 sequence in the cluster name");
  return std::optional<ClusterMembership>(ClusterMembership{*id, name, std::move(*values[2])});
}

Result<void> save_membership(const StateStore& store, const ClusterMembership& m) {
  // One transaction for the three values, so a reader never sees the id of one cluster with the
  // name or token of another.
  return in_write_txn(store, [&](MDB_txn* txn) -> Result<void> {
    const MDB_dbi meta = store.env().meta;
    if (auto r = put(txn, meta, val_of("cluster_id"), val_of(m.cluster_id)); !r) return r;
    if (auto r = put(txn, meta, val_of("cluster_name"), val_of(m.cluster_name)); !r) return r;
    return put(txn, meta, val_of("token"), val_of(m.token));
  });
}

Result<void> save_cluster_name(const StateStore& store, std::string_view name) {
  return in_write_txn(store, [&](MDB_txn* txn) { return put(txn, store.env().meta, val_of("cluster_name"), val_of(name)); });
}

Result<void> save_relays(const StateStore& store, const std::vector<std::string>& relays) {
  // The relays are stored as one text with a newline between them, so an address must not contain
  // one. An empty list becomes an empty value, which read_relays turns back into an empty list.
  std::string joined;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (i) joined += '\n';
    joined += relays[i];
  }
  return in_write_txn(store, [&](MDB_txn* txn) { return put(txn, store.env().meta, val_of("relays"), val_of(joined)); });
}

Result<std::vector<std::string>> read_relays(const StateStore& store) {
  Txn txn;
  if (int rc = txn.begin(store.env().env, false); rc != 0) return state_error(rc);
  auto v = read_meta_value(txn.get(), store.env().meta, "relays");
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  // A list that was never saved reads the same as an empty one.
  if (!*v) return out;
  std::string_view text(reinterpret_cast<const char*>((*v)->data()), (*v)->size());
  while (!text.empty()) {
    // Takes one line at a time, dropping a final carriage return and skipping blank lines:
    // "a\r\n\nb" gives a and b. The last line has no newline after it, so npos ends the loop.
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Replaces the whole record stored under the same id; find_member_record is the one that changes
// only some fields.
Result<void> save_member(const StateStore& store, const MemberRecord& member) {
  return in_write_txn(store, [&](MDB_txn* txn) { return put_member(txn, store.env().members, member); });
}

Result<void> remove_member(const StateStore& store, const Key32& id) {
  return in_write_txn(store, [&](MDB_txn* txn) -> Result<void> {
    MDB_val k = val_of(id);
    const int rc = mdb_del(txn, store.env().members, &k, nullptr);
    // An id that isn't stored counts as removed, so removing twice succeeds.
    if (rc != 0 && rc != MDB_NOTFOUND) return state_error(rc);
    return {};
  });
}

// Despite its name it writes: it updates the stored record of this id, or adds one if there is
// none. An argument without a value leaves that field as it is, while an empty address list clears
// the addresses. Token and join time are kept.
Result<void> find_member_record(const StateStore& store, const Key32& id, const std::optional<v1::DeviceInfo>& device,
                                const std::optional<std::vector<SocketAddr>>& addresses) {
  return in_write_txn(store, [&](MDB_txn* txn) -> Result<void> {
    // Read inside the write transaction, so no other save can come between reading the record and
    // putting it back. As the whole table is decoded, an unreadable record of another member fails
    // this call too.
    auto all = load_members_in(txn, store.env().members);
    if (!all) return std::unexpected(all.error());
    MemberRecord record;
    record.id = id;
    for (auto& r : *all)
      if (r.id == id) record = std::move(r);
    if (device) record.device = *device;
    if (addresses) record.direct_addresses = *addresses;
    return put_member(txn, store.env().members, record);
  });
}

Result<std::vector<MemberRecord>> load_members(const StateStore& store) {
  Txn txn;
  if (int rc = txn.begin(store.env().env, false); rc != 0) return state_error(rc);
  return load_members_in(txn.get(), store.env().members);
}

Result<Key32> parse_cluster_id(std::span<const std::uint8_t> bytes) {
  auto id = membership::parse_cluster_id(bytes);
  if (!id) return std::unexpected(id.error());
  return id->bytes;
}

// The first address that is refused fails the whole list, so the result has one entry for each
// text, in the same order.
Result<std::vector<RelayAddress>> parse_relay_urls(const std::vector<std::string>& texts) {
  std::vector<RelayAddress> out;
  for (const std::string& text : texts) {
    std::string_view address = text;
    std::optional<std::string> token;
    // The token is cut off before the rest is parsed, so it never becomes part of the stored
    // address. "?token=" is 7 characters long, so a text ending in "?token=abc" gives abc.
    if (const auto at = text.find("?token="); at != std::string::npos) {
      address = std::string_view(text).substr(0, at);
      token = text.substr(at + 7);
      // An & would start a second parameter, which has no place in a relay address, so it is
      // refused and not taken as part of the token.
      if (token->empty() || token->find('&') != std::string::npos)
        return fail(text + ": a relay takes one token, ?token=SECRET");
    }
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) return fail("the relay " + std::string(address) + ": " + url.error().message());
    std::string scheme(url->scheme());
    // Schemes ignore case, so HTTPS is stored as https. The cast matters because tolower is
    // undefined for negative char values.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" && scheme != "http") return fail(std::string(address) + ": a relay address starts with https://");
    boost::urls::url normal(*url);
    normal.set_scheme(scheme);
    // An address without a path gets "/", so that it is stored the same with and without the final
    // slash.
    if (normal.path().empty()) normal.set_path("/");
    out.push_back(RelayAddress{std::string(normal.buffer()), std::move(token)});
  }
  return out;
}

}  // namespace tavrin::facilities
