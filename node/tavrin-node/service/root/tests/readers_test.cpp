// The start-up readers.
#include <gtest/gtest.h>

#include "tavrin/common/files.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/service/root/readers.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;

// The result has two layers: the outer one says whether the read worked, the inner one whether a
// key exists. A missing file is a success without a key, so both must be checked before the key is
// dereferenced.
TEST(ClusterKeyFile, MissingEmptyShortAndGood) {
  test_support::TempFolder dir;
  auto none = read_cluster_key(dir.path);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An empty file counts as a bad key, not as a missing one. 31 and 33 sit on either side of the
  // one accepted length, 32.
  for (std::size_t size : {0u, 31u, 33u}) {
    ASSERT_TRUE(write_file_atomic(dir / "cluster.key", Bytes(size, 7), kOwnerOnly));
    auto bad = read_cluster_key(dir.path);
    ASSERT_FALSE(bad.has_value()) << size;
    EXPECT_EQ(bad.error().message, "cluster.key: not a key");
  }
  ASSERT_TRUE(write_file_atomic(dir / "cluster.key", Bytes(32, 7), kOwnerOnly));
  auto good = read_cluster_key(dir.path);
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(good->has_value());
  std::array<std::uint8_t, 32> sevens{};
  sevens.fill(7);
  EXPECT_EQ(membership::cluster_key_secret_bytes(**good).bytes, sevens);
  // The length rule also holds when the bytes are converted directly, without a file.
  EXPECT_FALSE(cluster_key_of_secret(Bytes(31, 1)).has_value());
}

TEST(Relays, LinesInOrderWithoutEmptyOnes) {
  test_support::TempFolder dir;
  auto store = device::open_state_store(dir.path);
  ASSERT_TRUE(store.has_value());
  // The stored value "a\r\n\nb\n" as the relay list is saved line by line.
  ASSERT_TRUE(
      device::save_relays(*store, {"https://a.example:7842\r", "", "https://b.example:7842"}));
  // Only the round trip is checked: the trailing carriage return and the empty entry must be gone
  // by the time the list is read back.
  auto relays = device::read_relays(*store);
  ASSERT_TRUE(relays.has_value());
  EXPECT_EQ(*relays,
            (std::vector<std::string>{"https://a.example:7842", "https://b.example:7842"}));
}

TEST(MemberAddress, OwnRelayOrTheClusters) {
  NodeId id{};
  id.bytes[0] = 1;
  std::vector<network::Relay> cluster{{"https://r1.example", std::nullopt},
                                      {"https://r2.example", std::string("t")}};
  auto direct = *network::parse_socket_addr("10.0.0.2:7700");
  // A usable relay of the member's own replaces the cluster list instead of joining it, and its
  // query part is cut from the URL.
  auto own = member_node_addr(id, {direct}, "https://own.example?token=x", cluster);
  EXPECT_EQ(own.direct.size(), 1u);
  EXPECT_EQ(own.relay_urls, (std::vector<std::string>{"https://own.example"}));
  // Empty and unparsable text both fall back to every cluster relay, in list order. The second
  // relay's "t" does not show up in its URL.
  for (const std::string text : {"", "not a relay"}) {
    auto fallback = member_node_addr(id, {}, text, cluster);
    EXPECT_EQ(fallback.relay_urls,
              (std::vector<std::string>{"https://r1.example", "https://r2.example"}))
        << text;
  }
}

TEST(MemberSet, SortedWithoutRepeats) {
  std::vector<device::MemberRecord> records(3);
  records[0].id.bytes[0] = 9;
  records[1].id.bytes[0] = 2;
  records[2].id.bytes[0] = 9;
  // First bytes 9, 2, 9 come out as 2, 9.
  auto set = member_set_of_members(records);
  auto ids = set->list();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].bytes[0], 2);
  EXPECT_EQ(ids[1].bytes[0], 9);
}

TEST(GossipTopic, DependsOnTheClusterOnly) {
  ClusterId a, b;
  b.bytes[31] = 1;
  EXPECT_EQ(gossip_topic_id(a), gossip_topic_id(a));
  // The ids are set apart in the last byte, so a topic built from just a prefix would fail here.
  EXPECT_NE(gossip_topic_id(a), gossip_topic_id(b));
}

TEST(Owners, MissingOrBadFileIsEmpty) {
  test_support::TempFolder dir;
  EXPECT_TRUE(load_owners(dir.path).empty());
  // Broken JSON gives the same empty map as a missing file, so callers cannot tell them apart.
  ASSERT_TRUE(write_file_atomic(dir / "owners.json", std::string_view("{not json")));
  EXPECT_TRUE(load_owners(dir.path).empty());
  // One entry with a non-string value is dropped alone; "ab" survives beside it.
  ASSERT_TRUE(write_file_atomic(dir / "owners.json", std::string_view(R"({"ab":"alice","cd":3})")));
  EXPECT_EQ(load_owners(dir.path), (std::map<std::string, std::string>{{"ab", "alice"}}));
}
