// The start-up readers and the device's offers.
#include <gtest/gtest.h>

#include "tavrin/common/files.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/service/node/readers.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::node;

namespace {

// Checks how the node reads its start-up files and what share of its cores, memory and graphics
// cards it offers. The file tests write good, missing and damaged files into temporary folders and
// tell apart an absent value, an error and a default. The offer tests call functions whose clock
// reading is passed in as an argument, so the results do not depend on when they run.
constexpr std::uint64_t kGiB = 1ull << 30;

// Weekdays count from Monday as 0, while tm_wday counts from Sunday as 0: Monday becomes 1, and
// Sunday, 6, becomes 7 % 7 = 0. The other fields stay zero.
std::tm at(int weekday_monday0, int hour, int minute) {
  std::tm t{};
  t.tm_wday = (weekday_monday0 + 1) % 7;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// The default backend is one that the offers keep; the GPU test passes 1 for an entry that must be
// left out.
v1::Accelerator gpu(std::uint64_t bytes, std::uint32_t backend = 3) {
  v1::Accelerator a;
  a.backend = static_cast<decltype(a.backend)>(backend);
  a.name = "GPU";
  a.memory_bytes = bytes;
  a.measured_fp16_tflops = 12;
  return a;
}

}  // namespace

// A missing file is a success with no key inside, while a file of the wrong size is an error, so a
// damaged key cannot pass for a node that has none.
TEST(ClusterKeyFile, MissingEmptyShortAndGood) {
  test_support::TempFolder dir;
  auto none = read_cluster_key(dir.path);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // 31 and 33 sit on either side of the one accepted size, 32.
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
  membership::Key32 sevens{};
  sevens.fill(7);
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(membership::cluster_key_secret_bytes(**good), sevens);
  EXPECT_FALSE(cluster_key_of_secret(Bytes(31, 1)).has_value());
}

// Both the carriage return at a line's end and the empty line between the relays must disappear,
// with the order kept.
TEST(Relays, LinesInOrderWithoutEmptyOnes) {
  test_support::TempFolder dir;
  auto store = device::open_state_store(dir.path);
  ASSERT_TRUE(store.has_value());
  // The stored value "a\r\n\nb\n" as the relay list is saved line by line.
  ASSERT_TRUE(device::save_relays(*store, {"https://a.example:7842\r", "", "https://b.example:7842"}));
  auto relays = device::read_relays(*store);
  ASSERT_TRUE(relays.has_value());
  EXPECT_EQ(*relays, (std::vector<std::string>{"https://a.example:7842", "https://b.example:7842"}));
}

TEST(MemberAddress, OwnRelayOrTheClusters) {
  NodeId id{};
  id.bytes[0] = 1;
  std::vector<network::Relay> cluster{{"https://r1.example", std::nullopt}, {"https://r2.example", std::string("t")}};
  auto direct = *network::parse_socket_addr("10.0.0.2:7700");
  auto own = member_node_addr(id, {direct}, "https://own.example?token=x", cluster);
  EXPECT_EQ(own.direct.size(), 1u);
  // The token in the query is split off, so only the bare address is left as the relay's URL.
  EXPECT_EQ(own.relay_urls, (std::vector<std::string>{"https://own.example"}));
  // An empty text and one that does not read as a relay are treated alike: all of the cluster's
  // relays are used, in their order.
  for (const std::string text : {"", "not a relay"}) {
    auto fallback = member_node_addr(id, {}, text, cluster);
    EXPECT_EQ(fallback.relay_urls, (std::vector<std::string>{"https://r1.example", "https://r2.example"})) << text;
  }
}

// Ids starting with 9, 2 and 9 come back as 2 and 9.
TEST(MemberSet, SortedWithoutRepeats) {
  std::vector<device::MemberRecord> records(3);
  records[0].id[0] = 9;
  records[1].id[0] = 2;
  records[2].id[0] = 9;
  auto set = member_set_of_members(records);
  auto ids = set->list();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].bytes[0], 2);
  EXPECT_EQ(ids[1].bytes[0], 9);
}

TEST(Budget, FileReadsOrGivesNone) {
  test_support::TempFolder dir;
  EXPECT_FALSE(read_budget(dir.path).has_value());
  v1::Budget b;
  b.cpu_cores = 4;
  b.memory_bytes = 5 * kGiB;
  ASSERT_TRUE(write_file_atomic(dir / "budget.pb", b.encode_to_bytes()));
  auto read = read_budget(dir.path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->cpu_cores, 4u);
  // The same broken bytes give none from the file reader but a default budget, with 0 cores, from
  // the decoder.
  ASSERT_TRUE(write_file_atomic(dir / "budget.pb", Bytes{0xff, 0xff, 0xff}));
  EXPECT_FALSE(read_budget(dir.path).has_value());
  EXPECT_EQ(decode_budget_or_default(Bytes{0xff, 0xff, 0xff}).cpu_cores, 0u);
}

// A budget's count is capped by the machine, and a count of 0 means no limit, so all 8 are
// offered. Without a budget it is half, rounded up: 8 and 7 both give 4. A known number of
// performance cores replaces the half, and the result is at least 1.
TEST(Offers, Cores) {
  v1::Budget four;
  four.cpu_cores = 4;
  v1::Budget zero;
  EXPECT_EQ(offered_cores(four, 8, std::nullopt), 4u);
  EXPECT_EQ(offered_cores(four, 2, std::nullopt), 2u);
  EXPECT_EQ(offered_cores(zero, 8, std::nullopt), 8u);
  EXPECT_EQ(offered_cores(std::nullopt, 8, std::nullopt), 4u);
  EXPECT_EQ(offered_cores(std::nullopt, 7, std::nullopt), 4u);
  EXPECT_EQ(offered_cores(std::nullopt, 8, 2u), 2u);  // two performance cores
  EXPECT_EQ(offered_cores(std::nullopt, 8, 0u), 1u);
  EXPECT_EQ(offered_cores(std::nullopt, 0, std::nullopt), 1u);
}

TEST(Offers, MemoryAndHours) {
  const auto noon = at(2, 12, 0);
  // Without a budget half the memory is offered, rounded down: the odd byte above 16 GiB is lost.
  EXPECT_EQ(memory_offered_at(std::nullopt, 16 * kGiB + 1, noon), 8 * kGiB);
  v1::Budget b;
  EXPECT_EQ(memory_offered_at(b, 16 * kGiB, noon), 16 * kGiB);
  b.memory_bytes = 4 * kGiB;
  EXPECT_EQ(memory_offered_at(b, 16 * kGiB, noon), 4 * kGiB);
  // A budget above what the machine has is cut to the machine's 16 GiB.
  b.memory_bytes = 40 * kGiB;
  EXPECT_EQ(memory_offered_at(b, 16 * kGiB, noon), 16 * kGiB);
  b.paused = true;
  EXPECT_EQ(memory_offered_at(b, 16 * kGiB, noon), 0u);
  b.paused = false;
  // 22:00 to 06:00 on Mondays: Monday night and the early Tuesday morning.
  b.hours.push_back(v1::HoursWindow{22 * 60, 6 * 60, 1});
  // Noon here is a Wednesday, outside the only window, so the offer falls to zero although the
  // budget is no longer paused.
  EXPECT_EQ(memory_offered_at(b, 16 * kGiB, noon), 0u);
  EXPECT_TRUE(in_budget_hours(b, at(0, 23, 0)));
  // The hours after midnight belong to the day on which the window opened. Tuesday 05:59 is
  // therefore inside, while Monday 05:00 would need a window opened on Sunday.
  EXPECT_TRUE(in_budget_hours(b, at(1, 5, 59)));
  EXPECT_FALSE(in_budget_hours(b, at(1, 23, 0)));
  EXPECT_FALSE(in_budget_hours(b, at(0, 5, 0)));
  // Start and end are both minute 600, which is 10:00, and the check is made at exactly that
  // minute.
  b.hours = {v1::HoursWindow{600, 600, 0}};
  EXPECT_FALSE(in_budget_hours(b, at(3, 10, 0)));  // an empty window admits nothing
}

TEST(Offers, Gpus) {
  const auto noon = at(2, 12, 0);
  std::vector<v1::Accelerator> devices{gpu(8 * kGiB), gpu(16 * kGiB, 1)};
  auto all = offered_gpus(devices, std::nullopt, noon, 0);
  ASSERT_EQ(all.size(), 1u);  // the processor entry is dropped
  EXPECT_EQ(all[0].memory_bytes, 8 * kGiB);
  EXPECT_EQ(all[0].measured_fp16_tflops, 12.0f);
  v1::Budget half;
  half.gpu_share = 0.5f;
  EXPECT_EQ(offered_gpus(devices, half, noon, 0)[0].memory_bytes, 4 * kGiB);
  // A last argument other than 0 takes the place of the card's own memory before the share is
  // applied: half of 12 GiB is 6, not half of 8.
  EXPECT_EQ(offered_gpus(devices, half, noon, 12 * kGiB)[0].memory_bytes, 6 * kGiB);
  EXPECT_EQ(offered_gpus(devices, std::nullopt, noon, 4 * kGiB)[0].memory_bytes, 4 * kGiB);
  v1::Budget keep;
  keep.keep_gpu = true;
  // A card that is kept back stays in the list with no memory; it is not removed as the processor
  // entry is.
  EXPECT_EQ(offered_gpus(devices, keep, noon, 0)[0].memory_bytes, 0u);
  v1::Budget paused;
  paused.paused = true;
  EXPECT_EQ(offered_gpus(devices, paused, noon, 12 * kGiB)[0].memory_bytes, 0u);
  v1::Budget over;
  // A share above 1 counts as the whole card, so 3.0 still gives 8 GiB.
  over.gpu_share = 3.0f;
  EXPECT_EQ(offered_gpus(devices, over, noon, 0)[0].memory_bytes, 8 * kGiB);
}

// The two keys differ only in their last byte, so a topic made from just the front of the key
// would fail here.
TEST(GossipTopic, DependsOnTheClusterOnly) {
  membership::Key32 a{}, b{};
  b[31] = 1;
  EXPECT_EQ(gossip_topic_id(a), gossip_topic_id(a));
  EXPECT_NE(gossip_topic_id(a), gossip_topic_id(b));
}

TEST(Owners, MissingOrBadFileIsEmpty) {
  test_support::TempFolder dir;
  EXPECT_TRUE(load_owners(dir.path).empty());
  ASSERT_TRUE(write_file_atomic(dir / "owners.json", std::string_view("{not json")));
  EXPECT_TRUE(load_owners(dir.path).empty());
  // A value that is not text drops its own entry only; the good one beside it is kept.
  ASSERT_TRUE(write_file_atomic(dir / "owners.json", std::string_view(R"({"ab":"alice","cd":3})")));
  EXPECT_EQ(load_owners(dir.path), (std::map<std::string, std::string>{{"ab", "alice"}}));
}
