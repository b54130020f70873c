// The device's own state store on one LMDB file, kept to one process by a file lock, and its
// writer thread.
#include "tavrin/device/state_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <exception>
#include <mutex>

#include "tavrin/v1/membership.hpp"

#include "tavrin/common/lmdb.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::device {

namespace asio = boost::asio;

struct StateStore::Env {
  platform::File lock;  // holds the lock, released after the file is closed
  lmdb::Env env;
  lmdb::Table meta;
  lmdb::Table members;
  // The writer thread, made with the first write handed to it; the file closes only once it has
  // run every write it was handed.
  std::mutex writer_made;
  std::unique_ptr<asio::thread_pool> writer;

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (writer) writer->join();
  }
};

StateStore::StateStore(std::filesystem::path data_dir, std::shared_ptr<Env> env)
    : data_dir_(std::move(data_dir)), env_(std::move(env)) {}

MDB_env* StateStore::env_handle() const { return env_->env.handle(); }

namespace {

std::unexpected<Error> state_error(const Error& e) { return fail(e.kind, "state: " + e.message); }

Result<std::optional<Bytes>> read_meta_value(const lmdb::Txn& txn, lmdb::Table meta,
                                             std::string_view key) {
  auto v = txn.get(meta, key);
  if (!v) return state_error(v.error());
  if (!*v) return std::optional<Bytes>();
  auto bytes = lmdb::as_bytes(**v);
  return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

// Runs `write` (which tells whether it changed the file) inside one write transaction and commits
// it when it did: a commit syncs the disk, and a write of what the file holds already costs none.
// Nothing stays of a failed one.
template <class F>
Result<void> in_write_txn(const StateStore& store, F&& write) {
  auto txn = lmdb::Txn::write(store.env().env);
  if (!txn) return state_error(txn.error());
  auto changed = write(*txn);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};  // the transaction is aborted, which writes nothing
  if (auto c = txn->commit(); !c) return state_error(c.error());
  return {};
}

// Sets `key` to `value` unless it holds that already; whether it changed.
Result<bool> put(lmdb::Txn& txn, lmdb::Table table, std::string_view key, std::string_view value) {
  auto held = txn.get(table, key);
  if (!held) return state_error(held.error());
  if (*held && **held == value) return false;
  if (auto r = txn.put(table, key, value); !r) return state_error(r.error());
  return true;
}

v1::Member to_message(const MemberRecord& r) {
  v1::Member m;
  m.id = v1::NodeId{.ed25519_public_key = Bytes(r.id.bytes.begin(), r.id.bytes.end())};
  m.device = r.device;
  m.membership_token = r.membership_token;
  m.joined_unix_ms = r.joined_unix_ms;
  for (const auto& a : r.direct_addresses)
    m.direct_addresses.push_back(membership::socket_addr_text(a));
  return m;
}

Result<MemberRecord> from_message(std::span<const std::uint8_t> bytes) {
  auto m = v1::Member::decode(bytes);
  if (!m) return fail("state: " + m.error().message());
  if (!m->id) return fail("state: a member without an id");
  const Bytes& id = m->id->ed25519_public_key;
  if (id.size() != 32) return fail("state: a malformed member id");
  if (auto ok = membership::check_ed25519_public_key(id); !ok)
    return fail("state: " + ok.error().message);
  MemberRecord r;
  std::memcpy(r.id.bytes.data(), id.data(), 32);
  if (m->device) r.device = std::move(*m->device);
  r.membership_token = std::move(m->membership_token);
  r.joined_unix_ms = m->joined_unix_ms;
  for (const std::string& t : m->direct_addresses)
    if (auto a = membership::parse_socket_addr(t)) r.direct_addresses.push_back(*a);
  return r;
}

Result<std::vector<MemberRecord>> load_members_in(const lmdb::Txn& txn, lmdb::Table members) {
  auto cursor = txn.cursor(members);
  if (!cursor) return state_error(cursor.error());
  std::vector<MemberRecord> out;
  for (auto at = cursor->first();; at = cursor->next()) {
    if (!at) return state_error(at.error());
    if (!*at) break;
    auto r = from_message(lmdb::as_bytes((*at)->value));
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<bool> put_member(lmdb::Txn& txn, lmdb::Table members, const MemberRecord& r) {
  const Bytes value = to_message(r).encode_to_bytes();
  return put(txn, members, lmdb::bytes_of(r.id.bytes), lmdb::bytes_of(value));
}

asio::thread_pool& writer_of(StateStore::Env& env) {
  std::lock_guard made(env.writer_made);
  if (!env.writer) env.writer = std::make_unique<asio::thread_pool>(1);
  return *env.writer;
}

// Posts `write` to the store's writer, which hands it a store that does not own the file: the
// store's last owner, wherever it lets go, is then never the writer (which it joins).
template <class F>
void post_write(const StateStore& store, F write) {
  StateStore::Env* env = &store.env();
  asio::post(writer_of(*env), [data_dir = store.data_dir(), env,
                               write = std::move(write)]() mutable {
    const StateStore view(data_dir, std::shared_ptr<StateStore::Env>(std::shared_ptr<void>(), env));
    write(view);
  });
}

}  // namespace

Result<StateStore> open_state_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The folder holds the device's keys: one this makes is its owner's alone.
  if (std::filesystem::create_directories(data_dir, ec) && !ec)
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  if (ec) return fail("creating the data directory: " + ec.message());
  const std::string opening = "opening " + std::string(kStateFileName) + ": ";
  const std::filesystem::path file = data_dir / kStateFileName;

  auto env = std::make_shared<StateStore::Env>();
  auto opened =
      lmdb::Env::open(file, {.max_tables = 2, .map_size = std::size_t{1} << 30, .mode = 0600});
  if (!opened) return fail(opened.error().kind, opening + opened.error().message);
  env->env = std::move(*opened);
  // LMDB itself lets several processes share a file; this store is one process's at a time.
  auto lock = platform::File::open(file, platform::FileAccess::Read);
  if (!lock) return fail(lock.error().kind, opening + lock.error().message);
  auto locked = lock->try_lock_exclusive();
  if (!locked) return fail(locked.error().kind, opening + locked.error().message);
  if (!*locked)
    return fail(ErrorKind::Unavailable,
                opening + "the file is in use by another process (is the node running?)");
  env->lock = std::move(*lock);

  auto txn = lmdb::Txn::write(env->env);
  if (!txn) return state_error(txn.error());
  auto meta = txn->open_table("meta");
  if (!meta) return state_error(meta.error());
  auto members = txn->open_table("members");
  if (!members) return state_error(members.error());
  if (auto c = txn->commit(); !c) return state_error(c.error());
  env->meta = *meta;
  env->members = *members;
  return StateStore(data_dir, std::move(env));
}

Result<std::optional<ClusterMembership>> read_membership(const StateStore& store) {
  auto txn = lmdb::Txn::read(store.env().env);
  if (!txn) return state_error(txn.error());
  std::optional<Bytes> values[3];
  const char* keys[3] = {"cluster_id", "cluster_name", "token"};
  for (int i = 0; i < 3; ++i) {
    auto v = read_meta_value(*txn, store.env().meta, keys[i]);
    if (!v) return std::unexpected(v.error());
    values[i] = std::move(*v);
  }
  if (!values[0] || !values[1] || !values[2]) return std::optional<ClusterMembership>();
  auto id = membership::parse_cluster_id(*values[0]);
  if (!id) return fail("state: " + id.error().message);
  const std::string name(values[1]->begin(), values[1]->end());
  if (!protocol::valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
    return fail("state: invalid utf-8 sequence in the cluster name");
  return std::optional<ClusterMembership>(ClusterMembership{*id, name, std::move(*values[2])});
}

Result<void> save_membership(const StateStore& store, const ClusterMembership& m) {
  return in_write_txn(store, [&](lmdb::Txn& txn) -> Result<bool> {
    const lmdb::Table meta = store.env().meta;
    auto id = put(txn, meta, "cluster_id", lmdb::bytes_of(m.cluster_id.bytes));
    if (!id) return id;
    auto name = put(txn, meta, "cluster_name", m.cluster_name);
    if (!name) return name;
    auto token = put(txn, meta, "token", lmdb::bytes_of(m.token));
    if (!token) return token;
    return *id || *name || *token;
  });
}

Result<void> save_cluster_name(const StateStore& store, std::string_view name) {
  return in_write_txn(
      store, [&](lmdb::Txn& txn) { return put(txn, store.env().meta, "cluster_name", name); });
}

Result<void> save_relays(const StateStore& store, const std::vector<std::string>& relays) {
  std::string joined;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (i) joined += '\n';
    joined += relays[i];
  }
  return in_write_txn(store,
                      [&](lmdb::Txn& txn) { return put(txn, store.env().meta, "relays", joined); });
}

Result<std::vector<std::string>> read_relays(const StateStore& store) {
  auto txn = lmdb::Txn::read(store.env().env);
  if (!txn) return state_error(txn.error());
  auto v = read_meta_value(*txn, store.env().meta, "relays");
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  if (!*v) return out;
  std::string_view text(reinterpret_cast<const char*>((*v)->data()), (*v)->size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<void> save_member(const StateStore& store, const MemberRecord& member) {
  return in_write_txn(store,
                      [&](lmdb::Txn& txn) { return put_member(txn, store.env().members, member); });
}

Result<void> remove_member(const StateStore& store, const NodeId& id) {
  return in_write_txn(store, [&](lmdb::Txn& txn) -> Result<bool> {
    auto removed = txn.remove(store.env().members, lmdb::bytes_of(id.bytes));
    if (!removed) return state_error(removed.error());
    return *removed;
  });
}

Result<void> find_member_record(const StateStore& store, const NodeId& id,
                                const std::optional<v1::DeviceInfo>& device,
                                const std::optional<std::vector<SocketAddr>>& addresses) {
  return in_write_txn(store, [&](lmdb::Txn& txn) -> Result<bool> {
    auto held = txn.get(store.env().members, lmdb::bytes_of(id.bytes));
    if (!held) return state_error(held.error());
    MemberRecord record;
    record.id = id;
    if (*held) {
      auto stored = from_message(lmdb::as_bytes(**held));
      if (!stored) return std::unexpected(stored.error());
      record = std::move(*stored);
    }
    if (device) record.device = *device;
    if (addresses) record.direct_addresses = *addresses;
    return put_member(txn, store.env().members, record);
  });
}

Result<std::vector<MemberRecord>> load_members(const StateStore& store) {
  auto txn = lmdb::Txn::read(store.env().env);
  if (!txn) return state_error(txn.error());
  return load_members_in(*txn, store.env().members);
}

void write_in_turn(const StateStore& store, StateWrite write) {
  post_write(store, [write = std::move(write)](const StateStore& s) {
    try {
      write(s);
    } catch (const std::exception&) {
      // Out of memory in the middle of one write: it is lost, the writer goes on with the next.
    }
  });
}

asio::awaitable<Result<void>> written_in_turn(
    StateStore store, std::function<Result<void>(const StateStore& store)> write) {
  auto ex = co_await asio::this_coro::executor;
  // Named first: g++ 12 destroys class temporaries of an awaited expression twice.
  auto initiation = [&store, ex](auto handler,
                                 std::function<Result<void>(const StateStore&)> call) {
    auto work = asio::make_work_guard(ex);
    post_write(store, [call = std::move(call), handler = std::move(handler),
                       work = std::move(work)](const StateStore& s) mutable {
      Result<void> out = fail("the write of the state store ended abnormally");
      try {
        out = call(s);
      } catch (const std::exception& e) {
        out = fail(std::string("the write of the state store ended abnormally (") + e.what() + ")");
      }
      // The guard travels with the completion: the caller's loop runs until it has been handed
      // its outcome.
      auto target = work.get_executor();
      asio::post(target,
                 [handler = std::move(handler), out = std::move(out),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(out)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      std::move(initiation), asio::use_awaitable, std::move(write));
}

Result<std::vector<RelayAddress>> parse_relay_urls(const std::vector<std::string>& texts) {
  std::vector<RelayAddress> out;
  for (const std::string& text : texts) {
    std::string_view address = text;
    std::optional<std::string> token;
    if (const auto at = text.find("?token="); at != std::string::npos) {
      address = std::string_view(text).substr(0, at);
      token = text.substr(at + 7);
      if (token->empty() || token->find('&') != std::string::npos)
        return fail(text + ": a relay takes one token, ?token=SECRET");
    }
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) return fail("the relay " + std::string(address) + ": " + url.error().message());
    std::string scheme(url->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" && scheme != "http")
      return fail(std::string(address) + ": a relay address starts with https://");
    boost::urls::url normal(*url);
    normal.set_scheme(scheme);
    // An address with a host and no path gets "/" (Boost.URL's set_path("/") would write "/./").
    if (normal.path().empty()) normal.set_path_absolute(true);
    out.push_back(RelayAddress{std::string(normal.buffer()), std::move(token)});
  }
  return out;
}

}  // namespace tavrin::device
