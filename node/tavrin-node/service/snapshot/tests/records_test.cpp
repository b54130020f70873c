// Snapshot records: each stored record converted, or left out when it cannot be shown.
#include "tavrin/service/snapshot/records.hpp"

#include <gtest/gtest.h>

#include "../../people/tests/cluster_fixture.hpp"
#include "tavrin/common/encoding.hpp"

namespace tavrin::service::snapshot {
namespace {

using namespace people::fixture;
namespace cs = consensus::state;
using Json = nlohmann::ordered_json;

// Feeds hand-made view entries, cluster states and stored records to the snapshot conversions and
// compares the messages that come out; the last test checks the JSON rows built from messages. A
// person, key, request or earnings record whose identifier cannot be converted gives nullopt,
// while the network just drops such an entry from its list. The time is passed in as a fixed
// value, so results that depend on the day stay the same on each run.
constexpr std::int64_t kDay = 86'400'000;
// 99 ms into day 20'000, so the day number comes from dividing by kDay and cutting off the rest;
// the usage tables below are keyed by that number.
constexpr std::int64_t kRecordsNow = 20'000 * kDay + 99;

v1::NodeId key_bytes(const Device& d) {
  return v1::NodeId{Bytes(d.key.public_key.bytes.begin(), d.key.public_key.bytes.end())};
}

// The id must pass as a real public key: 64 zeros are valid hex but give nothing. Other faulty
// members fall back to defaults instead: a token count that is no whole number within signed 64
// bits becomes -1, and a missing role becomes "user".
TEST(SnapshotRecords, PersonOfViewEntry) {
  const Device d = Cluster::device();
  struct Case {
    const char* what;
    Json entry;
    std::optional<v1::Person> want;
  } cases[] = {
      {"every member given",
       {{"id", d.id},
        {"role", "developer"},
        {"department", "lab"},
        {"reserve", true},
        {"tokensLeft", -1},
        {"group", "g"}},
       v1::Person{key_bytes(d), "developer", "lab", true, -1, "g"}},
      {"tokens left 12 without a role",
       {{"id", d.id}, {"tokensLeft", 12}},
       v1::Person{key_bytes(d), "user", "", false, 12, ""}},
      {"tokens left 1.5",
       {{"id", d.id}, {"tokensLeft", 1.5}},
       v1::Person{key_bytes(d), "user", "", false, -1, ""}},
      {"tokens left as text",
       {{"id", d.id}, {"tokensLeft", "12"}},
       v1::Person{key_bytes(d), "user", "", false, -1, ""}},
      {"tokens left beyond 64 signed bits",
       {{"id", d.id}, {"tokensLeft", 9223372036854775808ull}},
       v1::Person{key_bytes(d), "user", "", false, -1, ""}},
      {"members of other types take defaults",
       {{"id", d.id}, {"role", 1}, {"department", nullptr}, {"reserve", "yes"}, {"group", false}},
       v1::Person{key_bytes(d), "user", "", false, -1, ""}},
      {"an unknown role word is copied",
       {{"id", d.id}, {"role", "owner"}},
       v1::Person{key_bytes(d), "owner", "", false, -1, ""}},
      {"an id of 63 digits", {{"id", d.id.substr(0, 63)}}, std::nullopt},
      {"an id that is no key", {{"id", std::string(64, '0')}}, std::nullopt},
      {"no id", {{"role", "admin"}}, std::nullopt},
      {"not an object", Json::array({d.id}), std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(person_of_view_entry(k.entry), k.want) << k.what;
}

TEST(SnapshotRecords, PersonOfMember) {
  Cluster c;
  const Device admin = c.join(kAdminRights);
  const Device user = c.join(kUserRights);
  // This entry's role wins over the rights given at the join: the person is expected as developer,
  // not user.
  c.state.people[user.id] =
      cs::Person{.role = cs::Role::Developer, .department = "lab", .reserve = true, .group = "g"};
  c.state.policy = cs::Policy{.earn = true};
  // 2'999 thousandths show as 2 tokens left, since the part below a whole token is cut off.
  c.state.accounts[user.id] = cs::Account{.given_milli = 2'999};

  EXPECT_EQ(person_of_member(c.state, admin.id, c.id(), kRecordsNow),
            (v1::Person{key_bytes(admin), "admin", "", false, -1, ""}));
  EXPECT_EQ(person_of_member(c.state, user.id, c.id(), kRecordsNow),
            (v1::Person{key_bytes(user), "developer", "lab", true, 2, "g"}));
  EXPECT_EQ(person_of_member(c.state, "abc", c.id(), kRecordsNow), std::nullopt);
  c.state.policy.reset();
  EXPECT_EQ(person_of_member(c.state, user.id, c.id(), kRecordsNow)->tokens_left, -1);
}

TEST(SnapshotRecords, KeyInfoCountsTodaysUseOfThatKeyOnly) {
  const Device owner = Cluster::device();
  cs::Agreed state;
  // The expected message below carries each of these members but the hash.
  const cs::ApiKey key{.owner = owner.id,
                       .name = "ci",
                       .hash = "secret-hash",
                       .system = true,
                       .tokens_day = 9,
                       .per_minute = 3,
                       .models = {"m"},
                       .from = {"10.0.0.0/8"},
                       .ends_ms = 77};
  const v1::ApiKeyInfo shown{"k1",  key_bytes(owner), "ci", true, 9, 3,
                             {"m"}, {"10.0.0.0/8"},   77,   0};
  EXPECT_EQ(key_info(state, "k1", key, kRecordsNow), shown) << "no usage entry for today";
  // Near misses for "key:k1" on the right day: another key, a longer id that begins the same way,
  // and the id without "key:". Matching by prefix would wrongly count the 60.
  state.usage[20'000] = {{"key:k2", 50}, {"key:k10", 60}, {"k1", 70}};
  state.usage[19'999] = {{"key:k1", 80}};
  EXPECT_EQ(key_info(state, "k1", key, kRecordsNow)->used_today, 0u)
      << "usage under other names or days";
  state.usage[20'000]["key:k1"] = 5;
  EXPECT_EQ(key_info(state, "k1", key, kRecordsNow)->used_today, 5u);
  cs::ApiKey bad = key;
  bad.owner = owner.id.substr(1);
  EXPECT_EQ(key_info(state, "k1", bad, kRecordsNow), std::nullopt);
}

// Unlike a person's id, the requester's need not be a real key: 64 zeros pass here as 32 zero
// bytes. The negative last number is carried over unchanged.
TEST(SnapshotRecords, RequestMessageNeedsOnly32BytesOfHex) {
  const std::string not_a_key(64, '0');
  EXPECT_EQ(request_message({not_a_key, 5, "why", -3}),
            (v1::TokenRequest{v1::NodeId{Bytes(32, 0)}, 5, "why", -3}));
  // 62 and 66 digits are whole bytes, 31 and 33, so only the length can rule them out.
  EXPECT_EQ(request_message({std::string(62, '0'), 5, "", 0}), std::nullopt);
  EXPECT_EQ(request_message({std::string(66, '0'), 5, "", 0}), std::nullopt);
  EXPECT_EQ(request_message({std::string(64, 'x'), 5, "", 0}), std::nullopt);
}

TEST(SnapshotRecords, GroupsEarningsRolloutAndNetwork) {
  const v1::Budget budget{.memory_bytes = 1 << 20, .paused = true};
  EXPECT_EQ(group_message("g", {budget.encode_to_bytes(), {"m"}}),
            (v1::DeviceGroup{"g", budget, {"m"}}));
  const auto damaged = group_message("g", {Bytes{0x0a, 0xff}, {}});
  ASSERT_TRUE(damaged.budget.has_value()) << "damaged budget bytes still show a budget";
  EXPECT_EQ(*damaged.budget, v1::Budget{});

  const cs::Earned earned{1, 2, 3, 4, 5, 6000};
  // Two bytes are enough here: the id must be hex of an even length, but it need not be 32 bytes
  // long.
  EXPECT_EQ(earnings_message("00ab", earned),
            (v1::DeviceEarnings{v1::NodeId{Bytes{0x00, 0xab}}, 1, 2, 3, 4, 5}));
  EXPECT_EQ(earnings_message("abc", earned), std::nullopt);
  EXPECT_EQ(earnings_message("zz", earned), std::nullopt);

  const cs::Rollout rollout{
      {"1.2",
       "notes",
       {{"windows-x86_64", "a.msi", "", 1, ""}, {"linux-x86_64", "b", "", 2, ""}},
       3},
      1234,
      true};
  EXPECT_EQ(rollout_message(rollout),
            (v1::UpdateRollout{"1.2", "notes", 3, 1234, true, {"windows-x86_64", "linux-x86_64"}}));

  const Device gw = Cluster::device();
  // Port 0 comes out as 7603, while a port that is set, such as 8443 below, stays as it is.
  const auto net = network_message({{gw.id, "not-a-key"}, {"10.0.0.0/8"}, true, 0});
  EXPECT_EQ(net, (v1::ApiNetwork{{key_bytes(gw)}, {"10.0.0.0/8"}, true, 7603}));
  EXPECT_EQ(network_message({{}, {}, false, 8443}).port, 8443u);
}

TEST(SnapshotRecords, RowsHaveTheirKeysInByteOrder) {
  const v1::DeviceEarnings e{v1::NodeId{Bytes{0x00, 0xab, 0x10}}, 1, 2, 3, 4, 5};
  // Comparing the text pins the key order as well as the values. The message holds 1 to 5 in its
  // own member order, so failedChecks, its last member, comes first in the row.
  EXPECT_EQ(
      earnings_row(e).dump(),
      R"({"device":"00ab10","failedChecks":5,"layerTokens":1,"requests":4,"standby":3,"unchecked":2})");
  EXPECT_EQ(
      earnings_row(v1::DeviceEarnings{}).dump(),
      R"({"device":"","failedChecks":0,"layerTokens":0,"requests":0,"standby":0,"unchecked":0})");
  EXPECT_EQ(stage_row(v1::ProofStage{v1::NodeId{Bytes{0xff}}, 4, 9}).dump(),
            R"({"device":"ff","first":4,"last":9})");
  EXPECT_EQ(stage_row(v1::ProofStage{}).dump(), R"({"device":"","first":0,"last":0})");
}

}  // namespace
}  // namespace tavrin::service::snapshot
