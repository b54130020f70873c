// The device's state store: membership keys, reopening, members, relay addresses, writes that
// change nothing, and the writer thread.
// Raw fork, waitpid and stat: a second process opens the store, and file modes are checked.
#include <lmdb.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tavrin/v1/membership.hpp"

#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::device {
namespace {

namespace fs = std::filesystem;

class StateStoreTest : public ::testing::Test {
 protected:
  // Writes raw bytes into a table, as another version or a damaged write might have left them.
  void put_raw(const StateStore& store, const char* table, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> value) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(store.env_handle(), nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, table, 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())},
        v{value.size(), const_cast<std::uint8_t*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }

  test_support::TempFolder folder_;
  fs::path dir_ = folder_ / "state";  // made by the store
};

NodeId node_key() {
  NodeId pk;
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.bytes.data(), sk.data());
  return pk;
}

v1::DeviceInfo device(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  return d;
}

TEST_F(StateStoreTest, MembershipNeedsAllThreeKeysAndIsChecked) {
  auto store = open_state_store(dir_ / "nested" / "data");
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(read_membership(*store).value(), std::nullopt);

  const ClusterId cluster = membership::ClusterKey::generate().id();
  put_raw(*store, "meta", as_bytes("cluster_id"), cluster.bytes);
  put_raw(*store, "meta", as_bytes("cluster_name"), as_bytes("home"));
  EXPECT_EQ(read_membership(*store).value(), std::nullopt);

  ASSERT_TRUE(save_membership(*store, {cluster, "home", Bytes{1, 2, 3}}));
  auto m = read_membership(*store);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->cluster_id, cluster);
  EXPECT_EQ((*m)->token, (Bytes{1, 2, 3}));

  put_raw(*store, "meta", as_bytes("cluster_name"), Bytes{0xff, 0xfe});
  EXPECT_TRUE(read_membership(*store).error().message.starts_with("state: "))
      << read_membership(*store).error().message;
  put_raw(*store, "meta", as_bytes("cluster_id"), Bytes(31));
  EXPECT_EQ(read_membership(*store).error().message, "state: cluster id: not 32 bytes");
}

TEST_F(StateStoreTest, ReopenKeepsContentAndOneProcessAtATime) {
  const NodeId id = node_key();
  {
    auto store = open_state_store(dir_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(save_relays(*store, {"https://a.example/?token=x", "http://b.example"}));
    ASSERT_TRUE(save_member(*store, {id, device("one"), {}, 5, {}}));

    // A second process cannot open the store while this one holds it.
    const pid_t child = ::fork();
    if (child == 0) {
      auto other = open_state_store(dir_);
      ::_exit(!other && other.error().message.starts_with("opening state.mdb: ") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(read_relays(*store).value(),
            (std::vector<std::string>{"https://a.example/?token=x", "http://b.example"}));
  ASSERT_EQ(load_members(*store)->size(), 1u);
  EXPECT_EQ(load_members(*store)->at(0).device.name, "one");

  ASSERT_TRUE(save_relays(*store, {}));
  EXPECT_TRUE(read_relays(*store)->empty());
}

TEST_F(StateStoreTest, MembersOrderUpdateAndDamage) {
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  std::vector<NodeId> ids{node_key(), node_key(), node_key()};
  for (const auto& id : ids) ASSERT_TRUE(save_member(*store, {id, device("d"), Bytes{9}, 7, {}}));
  std::sort(ids.begin(), ids.end());
  auto loaded = load_members(*store);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*loaded)[i].id, ids[i]);

  // Updating: a new id starts empty; a known id keeps what is not given.
  const NodeId fresh = node_key();
  auto addrs = membership::parse_ticket_addresses({"10.0.0.2:7700"});
  ASSERT_TRUE(find_member_record(*store, fresh, std::nullopt, *addrs));
  ASSERT_TRUE(find_member_record(*store, ids[0], device("renamed"), std::nullopt));
  ASSERT_TRUE(remove_member(*store, ids[1]));
  ASSERT_TRUE(remove_member(*store, ids[1]));
  loaded = load_members(*store);
  ASSERT_EQ(loaded->size(), 3u);
  for (const auto& r : *loaded) {
    if (r.id == fresh) {
      EXPECT_TRUE(r.membership_token.empty());
      EXPECT_EQ(r.joined_unix_ms, 0);
      ASSERT_EQ(r.direct_addresses.size(), 1u);
    } else if (r.id == ids[0]) {
      EXPECT_EQ(r.device.name, "renamed");
      EXPECT_EQ(r.membership_token, Bytes{9});
      EXPECT_EQ(r.joined_unix_ms, 7);
    }
  }

  // A bad address text is dropped; a record without an id fails the whole list.
  v1::Member odd;
  odd.id = v1::NodeId{.ed25519_public_key = Bytes(fresh.bytes.begin(), fresh.bytes.end())};
  odd.direct_addresses = {"not an address", "[::1]:5"};
  put_raw(*store, "members", fresh.bytes, odd.encode_to_bytes());
  loaded = load_members(*store);
  ASSERT_TRUE(loaded);
  for (const auto& r : *loaded)
    if (r.id == fresh) {
      EXPECT_EQ(r.direct_addresses.size(), 1u);
    }

  const std::pair<Bytes, std::string> damaged[] = {
      {v1::Member{}.encode_to_bytes(), "state: a member without an id"},
      {[] {
         v1::Member m;
         m.id = v1::NodeId{.ed25519_public_key = Bytes(31)};
         return m.encode_to_bytes();
       }(),
       "state: a malformed member id"},
      {Bytes{0xff}, ""},
  };
  for (const auto& [value, text] : damaged) {
    put_raw(*store, "members", fresh.bytes, value);
    auto r = load_members(*store);
    ASSERT_FALSE(r);
    if (!text.empty()) {
      EXPECT_EQ(r.error().message, text);
    }
    EXPECT_TRUE(r.error().message.starts_with("state: "));
    // Updating the damaged record fails; another member's record is still written.
    EXPECT_FALSE(find_member_record(*store, fresh, device("x"), std::nullopt));
  }
  put_raw(*store, "members", fresh.bytes, Bytes{0xff});
  EXPECT_TRUE(find_member_record(*store, ids[0], device("x"), std::nullopt));
}

// The number of the file's last committed write transaction: every commit (and its sync of the
// disk) takes the next.
std::size_t last_txn(const StateStore& store) {
  MDB_envinfo info{};
  EXPECT_EQ(mdb_env_info(store.env_handle(), &info), 0);
  return info.me_last_txnid;
}

TEST_F(StateStoreTest, AWriteOfWhatTheFileHoldsCommitsNothing) {
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  const NodeId id = node_key(), other = node_key();
  const ClusterId cluster = membership::ClusterKey::generate().id();
  const auto addrs = *membership::parse_ticket_addresses({"10.0.0.2:7700", "10.0.0.3:7700"});
  ASSERT_TRUE(save_member(*store, {other, device("other"), Bytes{1}, 3, {}}));
  struct Case {
    std::string name;
    std::function<Result<void>(const StateStore&)> write;
  };
  const std::vector<Case> cases{
      {"membership", [&](auto& s) { return save_membership(s, {cluster, "home", Bytes{1, 2}}); }},
      {"cluster name", [&](auto& s) { return save_cluster_name(s, "renamed"); }},
      {"relays", [&](auto& s) { return save_relays(s, {"https://a.example", "https://b"}); }},
      {"member", [&](auto& s) { return save_member(s, {id, device("d"), Bytes{9}, 7, {}}); }},
      {"addresses", [&](auto& s) { return find_member_record(s, id, std::nullopt, addrs); }},
      {"description",
       [&](auto& s) { return find_member_record(s, id, device("e"), std::nullopt); }},
      {"a record found anew", [&](auto& s) { return find_member_record(s, node_key(), {}, {}); }},
      {"removal", [&](auto& s) { return remove_member(s, other); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = last_txn(*store);
    ASSERT_TRUE(c.write(*store));
    EXPECT_EQ(last_txn(*store), before + 1);
    if (c.name == "a record found anew") continue;  // a new id each time
    ASSERT_TRUE(c.write(*store));
    EXPECT_EQ(last_txn(*store), before + 1);
  }
  // What the unchanged writes left is what the first ones wrote.
  EXPECT_EQ(read_membership(*store).value()->cluster_name, "renamed");
  EXPECT_EQ(read_relays(*store)->size(), 2u);
  for (const auto& r : load_members(*store).value()) {
    EXPECT_NE(r.id, other);
    if (r.id == id) {
      EXPECT_EQ(r.device.name, "e");
      EXPECT_EQ(r.membership_token, Bytes{9});
      EXPECT_EQ(r.direct_addresses.size(), 2u);
    }
  }
}

TEST_F(StateStoreTest, WritesInTurnRunOnTheWriterInTheirOrderAndAllBeforeTheFileCloses) {
  const NodeId id = node_key();
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  auto address = [](int i) {
    return *membership::parse_ticket_addresses({"10.0.0." + std::to_string(i) + ":7700"});
  };
  {
    auto store = open_state_store(dir_);
    ASSERT_TRUE(store);
    for (int i = 1; i <= 50; ++i)
      write_in_turn(*store, [&, i](const StateStore& s) {
        if (std::this_thread::get_id() == caller) ++on_caller;
        EXPECT_TRUE(find_member_record(s, id, std::nullopt, address(i)));
      });

    // A task that waits for its write gets the write's outcome on its own loop, after every write
    // handed over before it.
    boost::asio::io_context io;
    std::optional<Result<void>> outcome;
    std::size_t seen_addresses = 0;
    bool on_loop = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto writing = written_in_turn(*store, [&](const StateStore& s) -> Result<void> {
            seen_addresses = load_members(s).value().at(0).direct_addresses.size();
            return fail("the disk said no");
          });
          outcome = co_await std::move(writing);
          on_loop = io.get_executor().running_in_this_thread();
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error().message, "the disk said no");
    EXPECT_TRUE(on_loop);
    EXPECT_EQ(seen_addresses, 1u);

    for (int i = 51; i <= 80; ++i)
      write_in_turn(*store, [&, i](const StateStore& s) {
        EXPECT_TRUE(find_member_record(s, id, std::nullopt, address(i)));
      });
  }  // closed with writes still handed over
  EXPECT_EQ(on_caller, 0);
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  const auto members = load_members(*store).value();
  ASSERT_EQ(members.size(), 1u);
  ASSERT_EQ(members[0].direct_addresses.size(), 1u);
  EXPECT_EQ(membership::socket_addr_text(members[0].direct_addresses[0]), "10.0.0.80:7700");
}

TEST(RelayUrls, RulesAndFirstFailureWins) {
  auto ok = parse_relay_urls(
      {"https://relay.example/?token=abc", "http://10.0.0.1:3340", "HTTPS://relay.example"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)[0].token, "abc");
  EXPECT_EQ((*ok)[1].token, std::nullopt);
  EXPECT_EQ((*ok)[0].url, "https://relay.example/");
  EXPECT_EQ((*ok)[1].url, "http://10.0.0.1:3340/");
  EXPECT_EQ((*ok)[2].url, "https://relay.example/");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"https://r/?token="}, "https://r/?token=: a relay takes one token, ?token=SECRET"},
      {{"https://r/?token=a&b=c"},
       "https://r/?token=a&b=c: a relay takes one token, ?token=SECRET"},
      {{"ftp://r.example"}, "ftp://r.example: a relay address starts with https://"},
      {{"https://ok", "ftp://second", "not a url"},
       "ftp://second: a relay address starts with https://"},
  };
  for (const auto& [texts, error] : cases)
    EXPECT_EQ(parse_relay_urls(texts).error().message, error);
  EXPECT_TRUE(parse_relay_urls({"not a url"}).error().message.starts_with("the relay not a url: "));
}

TEST_F(StateStoreTest, NewClusterWritesKeyOnceAndRecordsCreator) {
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  const NodeId me = node_key();
  auto m = store_new_cluster(*store, "home", me, device("laptop"), 1'700'000'123'456);
  ASSERT_TRUE(m) << m.error().message;

  auto secret = read_file(dir_ / "cluster.key", 64);
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "cluster.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto key =
      membership::ClusterKey::from_secret(std::span<const std::uint8_t, 32>(secret->data(), 32));
  EXPECT_EQ(key.id(), m->cluster_id);
  EXPECT_EQ(read_membership(*store).value()->cluster_id, m->cluster_id);

  auto rights = membership::verify_membership_token(key.id(), me, m->token, {});
  ASSERT_TRUE(rights);
  using R = membership::MemberRight;
  EXPECT_EQ(rights->rights, (std::vector<R>{R::Node, R::User, R::Admin}));
  auto members = load_members(*store);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(members->at(0).joined_unix_ms, 1'700'000'123'456);
  EXPECT_EQ(members->at(0).membership_token, m->token);

  EXPECT_EQ(store_new_cluster(*store, "again", me, {}, 1).error().message,
            "creating a cluster: this device already belongs to home");
  EXPECT_EQ(read_file(dir_ / "cluster.key", 64).value(), *secret);
}

TEST_F(StateStoreTest, ExistingClusterKeyIsNeverReplaced) {
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(write_file_atomic(dir_ / "cluster.key", std::string_view("old")));
  auto m = store_new_cluster(*store, "home", node_key(), {}, 1);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("writing cluster.key: ")) << m.error().message;
  EXPECT_EQ(read_text_file(dir_ / "cluster.key", 64).value(), "old");
  EXPECT_EQ(read_membership(*store).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "cluster.key.new"));
}

TEST_F(StateStoreTest, JoinResultRecordsMembersOnce) {
  auto store = open_state_store(dir_);
  ASSERT_TRUE(store);
  const NodeId me = node_key(), inviter = node_key();
  const JoinedCluster joined{
      membership::ClusterKey::generate().id(), "office", Bytes{4, 2}, {inviter, me}};
  auto m = store_join_result(*store, joined, me, device("new"), 99);
  ASSERT_TRUE(m) << m.error().message;
  auto members = load_members(*store);
  ASSERT_EQ(members->size(), 2u);
  for (const auto& r : *members) {
    if (r.id == me) {
      EXPECT_EQ(r.membership_token, (Bytes{4, 2}));
      EXPECT_EQ(r.joined_unix_ms, 99);
      EXPECT_EQ(r.device.name, "new");
    } else {
      EXPECT_EQ(r.id, inviter);
      EXPECT_TRUE(r.membership_token.empty());
    }
  }
  EXPECT_EQ(store_join_result(*store, joined, me, {}, 100).error().message,
            "joining: this device already belongs to office");
}

TEST_F(StateStoreTest, CreateHomeClusterChecksRelaysFirst) {
  const NodeId me = node_key();
  const NodeIdLoader loader = [&](const fs::path&) -> Result<NodeId> { return me; };
  auto bad = create_home_cluster(dir_, "home", {}, {"ftp://r"}, loader);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ftp://r: a relay address starts with https://");
  EXPECT_FALSE(fs::exists(dir_ / kStateFileName));

  auto m = create_home_cluster(dir_, "home", device("pc"), {"https://r.example/?token=t"}, loader);
  ASSERT_TRUE(m) << m.error().message;
  auto store = open_state_store(dir_);
  EXPECT_EQ(read_relays(*store).value(), std::vector<std::string>{"https://r.example/?token=t"});
  const auto members = load_members(*store).value();
  ASSERT_EQ(members.size(), 1u);
  ASSERT_TRUE(members[0].device.id);
  EXPECT_EQ(members[0].device.id->ed25519_public_key, Bytes(me.bytes.begin(), me.bytes.end()));
}

TEST_F(StateStoreTest, JoinAnchoredCluster) {
  const NodeId me = node_key(), anchor = node_key();
  const NodeIdLoader loader = [&](const fs::path&) -> Result<NodeId> { return me; };
  const auto key = membership::ClusterKey::generate();
  using R = membership::MemberRight;
  v1::JoinPoolRequest good;
  good.cluster = Bytes(key.id().bytes.begin(), key.id().bytes.end());
  good.name = " \u00a0 ";
  good.token = *membership::issue_membership_token(key, me, {R::Node}, 1);
  good.anchor = Bytes(anchor.bytes.begin(), anchor.bytes.end());
  good.relays = {"https://relay.example"};
  good.addrs = {"10.1.1.1:7700", "nope"};

  auto refused = [&](auto change, std::string_view text) {
    v1::JoinPoolRequest r = good;
    change(r);
    auto m = join_anchored_cluster(dir_, r, {}, loader);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(text)) << m.error().message;
    auto store = open_state_store(dir_);
    EXPECT_EQ(read_membership(*store).value(), std::nullopt);
  };
  refused([](auto& r) { r.anchor.resize(31); }, "the anchor is named by its 32-byte key");
  refused(
      [&](auto& r) { r.token = *membership::issue_membership_token(key, anchor, {R::Node}, 1); },
      "the token is not this device's for that cluster: membership token: issued to another device "
      "or cluster");
  refused([](auto& r) { r.cluster.resize(31); }, "cluster id: not 32 bytes");

  auto m = join_anchored_cluster(dir_, good, device("me"), loader);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->cluster_name, "Tavrin Global");
  const auto all = load_members(*open_state_store(dir_)).value();
  for (const auto& r : all) {
    if (r.id == anchor) {
      ASSERT_EQ(r.direct_addresses.size(), 1u);
      EXPECT_EQ(membership::socket_addr_text(r.direct_addresses[0]), "10.1.1.1:7700");
      EXPECT_TRUE(r.membership_token.empty());
    } else {
      EXPECT_EQ(r.membership_token, good.token);
    }
  }
  EXPECT_EQ(join_anchored_cluster(dir_, good, {}, loader).error().message,
            "this device already belongs to Tavrin Global");
}

TEST(AnchoredName, TrimsUnicodeSpace) {
  // Checked through the public join: a padded name keeps its inner spaces only.
  test_support::TempFolder folder;
  const auto dir = folder / "anchor";
  const NodeId me = node_key(), anchor = node_key();
  const auto key = membership::ClusterKey::generate();
  v1::JoinPoolRequest r;
  r.cluster = Bytes(key.id().bytes.begin(), key.id().bytes.end());
  r.name = "\u3000 Big Pool\t\u2009";
  r.token = *membership::issue_membership_token(key, me, {membership::MemberRight::Node}, 1);
  r.anchor = Bytes(anchor.bytes.begin(), anchor.bytes.end());
  auto m = join_anchored_cluster(dir, r, {}, [&](const fs::path&) -> Result<NodeId> { return me; });
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->cluster_name, "Big Pool");
}

}  // namespace
}  // namespace tavrin::device
