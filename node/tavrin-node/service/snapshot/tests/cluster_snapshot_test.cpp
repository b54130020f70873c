// The cluster snapshot assembled from small sources: a computer with the agreed state, a phone
// with what a computer told it, and the device's own part alike on both.
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

#include <gtest/gtest.h>

#include "../../people/tests/cluster_fixture.hpp"

namespace tavrin::service::snapshot {
namespace {

using namespace people::fixture;
namespace cs = consensus::state;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kNow = 1'800'000'000'000;

NodeId node_of(const Device& d) { return NodeId{d.key.public_key.bytes}; }
v1::NodeId msg(const Device& d) {
  return v1::NodeId{Bytes(d.key.public_key.bytes.begin(), d.key.public_key.bytes.end())};
}

// One cluster of three devices: this one (a plain user), an administrator and a third member.
struct Fixture {
  Cluster c;
  Device self = c.join(kUserRights);
  Device admin = c.join(kAdminRights);
  Device other = c.join(kUserRights);
  people::OpenRequests requests;
  std::vector<std::string> stored_relays = {"https://relay.example.com/?token=s3cret",
                                            "http://r2.example:8080/x"};
  std::map<NodeId, v1::DeviceInfo> table;
  std::optional<Json> admin_view;
  std::optional<cs::Told> told;

  Sources sources(bool computer) {
    Sources s;
    s.device.cluster_id = c.id();
    s.device.this_node = node_of(self);
    s.device.name = [] { return std::string("home"); };
    s.device.members = [this] {
      std::vector<NodeId> ids;
      for (const auto& [id, token] : c.state.members)
        ids.push_back(NodeId{people::parse_public_key_hex(id)->bytes});
      return ids;
    };
    s.device.relays = [this] { return Result<std::vector<std::string>>(stored_relays); };
    s.device.door_until_ms = [] { return kNow + 5; };
    s.device.measured_ms = [] { return std::int64_t{42}; };
    s.gossip.devices = [this] { return table; };
    s.gossip.telemetry = [] { return std::vector<v1::Telemetry>{v1::Telemetry{.unix_ms = 7}}; };
    s.plans.current_plan = [] {
      return std::optional<v1::PlacementPlan>(v1::PlacementPlan{.version = 3});
    };
    if (computer) {
      s.log = LogSide{.agreed = [this] { return c.state; }, .requests = &requests};
    } else {
      s.phone.admin_view = [this] { return admin_view; };
      s.phone.told = [this] { return told; };
    }
    return s;
  }
};

TEST(ClusterSnapshot, DevicePartIsTheSameOnEveryDevice) {
  Fixture f;
  f.table[node_of(f.admin)] =
      v1::DeviceInfo{.id = msg(f.admin), .name = "desk", .office_certificate = "PEM"};
  f.table[node_of(f.other)] = v1::DeviceInfo{.id = msg(f.other), .name = "laptop"};
  const auto cluster_id = f.c.id();
  for (bool computer : {true, false}) {
    const auto s = cluster_snapshot(f.sources(computer), kNow);
    EXPECT_EQ(s.id->ed25519_public_key, Bytes(cluster_id.bytes.begin(), cluster_id.bytes.end()));
    EXPECT_EQ(s.name, "home");
    EXPECT_EQ(*s.this_node, msg(f.self));
    EXPECT_FALSE(s.can_invite);
    ASSERT_EQ(s.devices.size(), 3u);
    for (std::size_t i = 1; i < s.devices.size(); ++i)
      EXPECT_LT(s.devices[i - 1].id->ed25519_public_key, s.devices[i].id->ed25519_public_key)
          << "ascending ids";
    for (const auto& d : s.devices) {
      if (*d.id == msg(f.self))
        EXPECT_EQ(d, v1::DeviceInfo{.id = msg(f.self)})
            << "a member that never reported shows only its id";
      else
        EXPECT_FALSE(d.name.empty());
    }
    EXPECT_EQ(s.telemetry.size(), 1u);
    ASSERT_EQ(s.plans.size(), 1u);
    EXPECT_EQ(s.plans[0].version, 3u);
    EXPECT_FALSE(s.suggestion.has_value());
    EXPECT_EQ(s.relays,
              (std::vector<std::string>{"https://relay.example.com/", "http://r2.example:8080/x"}))
        << "addresses only: a relay's token stays out of the view";
    EXPECT_EQ(s.measured_unix_ms, 42);
    EXPECT_EQ(s.door_until_unix_ms, kNow + 5);
    EXPECT_EQ(s.office_certificates, (std::map<std::string, std::string>{{f.admin.id, "PEM"}}));
  }
}

TEST(ClusterSnapshot, RelaysThatDoNotReadAndAClosedDoorShowNothing) {
  Fixture f;
  auto s = f.sources(true);
  s.device.door_until_ms = [] { return kNow; };
  f.stored_relays.push_back("ftp://relay.example.com");
  auto snap = cluster_snapshot(s, kNow);
  EXPECT_TRUE(snap.relays.empty());
  EXPECT_EQ(snap.door_until_unix_ms, 0);
  s.device.relays = [] {
    return Result<std::vector<std::string>>(fail("state: the store is gone"));
  };
  EXPECT_TRUE(cluster_snapshot(s, kNow).relays.empty());
}

TEST(ClusterSnapshot, NoSourcesGiveAnEmptyView) {
  Sources none;
  none.log = LogSide{};
  const auto s = cluster_snapshot(none, kNow);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.people.empty());
  EXPECT_TRUE(s.requests.empty());
  EXPECT_EQ(s.name, "");
  EXPECT_TRUE(cluster_snapshot(Sources{}, kNow).people.empty());
}

TEST(ClusterSnapshot, ComputerWithoutPolicy) {
  Fixture f;
  const auto s = cluster_snapshot(f.sources(true), kNow);
  EXPECT_FALSE(s.policy);
  EXPECT_FALSE(s.earn);
  EXPECT_EQ(s.policy_daily, 0u);
  EXPECT_TRUE(s.policy_departments.empty());
  EXPECT_EQ(s.reserve_percent, 0u);
  EXPECT_EQ(s.reserve_tokens, 0u);
  ASSERT_EQ(s.people.size(), 3u);
  for (const auto& p : s.people) EXPECT_EQ(p.tokens_left, -1);
  EXPECT_FALSE(s.update.has_value());
  EXPECT_FALSE(s.api_network.has_value());
}

TEST(ClusterSnapshot, AComputerWhoseStoreHaltedSaysItsStateMayBeOld) {
  Fixture f;
  EXPECT_EQ(cluster_snapshot(f.sources(true), kNow).state_stale, "");
  auto sources = f.sources(true);
  sources.log->stale = [] {
    return std::optional<std::string>("the disk is full: free some space");
  };
  const auto s = cluster_snapshot(sources, kNow);
  EXPECT_EQ(s.state_stale, "the disk is full: free some space");
  // The rest is shown as it stands.
  EXPECT_EQ(s.people.size(), 3u);
}

TEST(ClusterSnapshot, ComputerShowsTheAgreedState) {
  Fixture f;
  auto& a = f.c.state;
  a.policy =
      cs::Policy{.earn = false, .daily = 10, .departments = {{"lab", 20}}, .reserve_percent = 30};
  a.ledger.earned[f.other.id] = cs::Earned{.layer_tokens = 8, .tokens_milli = 10'000};
  a.groups["b"] = cs::Group{};
  a.groups["a"] = cs::Group{v1::Budget{.cpu_cores = 2}.encode_to_bytes(), {"m"}};
  a.keys["k"] = cs::ApiKey{.owner = f.admin.id, .name = "ci"};
  a.update = cs::Rollout{.offer = {.version = "2.0"}, .since_ms = 5};
  a.measure_since_ms = 99;
  a.api_network = cs::ApiNetwork{.gateways = {f.admin.id}, .http = true, .port = 0};

  const auto s = cluster_snapshot(f.sources(true), kNow);
  EXPECT_TRUE(s.policy);
  EXPECT_FALSE(s.earn);
  EXPECT_EQ(s.policy_daily, 10u);
  EXPECT_EQ(s.policy_departments, (std::map<std::string, std::uint64_t>{{"lab", 20}}));
  EXPECT_EQ(s.reserve_percent, 30u);
  EXPECT_EQ(s.reserve_tokens, 3u);
  ASSERT_EQ(s.earnings.size(), 1u);
  EXPECT_EQ(s.earnings[0].layer_tokens, 8u);
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.groups[0].name, "a");
  EXPECT_EQ(s.groups[0].budget->cpu_cores, 2u);
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.update->version, "2.0");
  EXPECT_EQ(s.measure_since_unix_ms, 99);
  EXPECT_EQ(s.api_network->port, 7603u) << "an office API stored with port 0";
  for (const auto& p : s.people)
    EXPECT_EQ(p.tokens_left, *p.member == msg(f.admin) ? -1 : 10) << p.role;
}

TEST(ClusterSnapshot, RecordsThatCannotBeShownAreLeftOut) {
  Fixture f;
  auto& a = f.c.state;
  a.members["not-a-key"] = {};
  a.members[std::string(64, '0')] = {};
  a.keys["good"] = cs::ApiKey{.owner = f.other.id};
  a.keys["orphan"] = cs::ApiKey{.owner = "nobody"};
  a.ledger.earned["odd"] = {};
  a.ledger.earned["beef"] = {};
  a.api_network = cs::ApiNetwork{.gateways = {"gw?", f.admin.id}};
  ASSERT_TRUE(f.requests.add({f.self.id, 5, "fine", kNow - 10}));

  const auto s = cluster_snapshot(f.sources(true), kNow);
  EXPECT_EQ(s.people.size(), 3u);
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.keys[0].id, "good");
  ASSERT_EQ(s.earnings.size(), 1u);
  EXPECT_EQ(s.earnings[0].node->ed25519_public_key, (Bytes{0xbe, 0xef}));
  EXPECT_EQ(s.api_network->gateways, (std::vector<v1::NodeId>{msg(f.admin)}));
  EXPECT_EQ(s.requests.size(), 1u);
}

TEST(ClusterSnapshot, RequestsOnComputersByRight) {
  Fixture f;
  ASSERT_TRUE(f.requests.add({f.other.id, 1, "other, older", kNow - 3000}));
  ASSERT_TRUE(f.requests.add({f.self.id, 2, "mine", kNow - 2000}));
  ASSERT_TRUE(f.requests.add({f.admin.id, 3, "the admin's, newest", kNow - 1000}));
  auto reasons = [](const v1::ClusterSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests) out.push_back(r.reason);
    return out;
  };

  auto as_user = f.sources(true);
  EXPECT_EQ(reasons(cluster_snapshot(as_user, kNow)), (std::vector<std::string>{"mine"}));

  auto as_admin = f.sources(true);
  as_admin.device.this_node = node_of(f.admin);
  EXPECT_EQ(reasons(cluster_snapshot(as_admin, kNow)),
            (std::vector<std::string>{"the admin's, newest", "mine", "other, older"}));

  // Just removed: an administrator's record no longer makes this computer an administrator.
  Device removed = f.admin;
  f.c.state.people[removed.id] = cs::Person{.role = cs::Role::Admin};
  f.c.state.members.erase(removed.id);
  ASSERT_TRUE(f.requests.add({f.other.id, 4, "other, later", kNow + 57'000}));
  EXPECT_EQ(reasons(cluster_snapshot(as_admin, kNow)), (std::vector<std::string>{}))
      << "its own ask went with it";
  as_user.device.this_node = node_of(f.other);
  EXPECT_EQ(reasons(cluster_snapshot(as_user, kNow)), (std::vector<std::string>{"other, later"}));
}

TEST(ClusterSnapshot, PhoneJustJoined) {
  Fixture f;
  const auto s = cluster_snapshot(f.sources(false), kNow);
  EXPECT_TRUE(s.people.empty());
  EXPECT_TRUE(s.requests.empty());
  EXPECT_EQ(s.reserve_tokens, 0u);
  EXPECT_FALSE(s.earn);
  EXPECT_FALSE(s.policy);
  EXPECT_EQ(s.measure_since_unix_ms, 0);
  EXPECT_EQ(s.devices.size(), 3u);
  EXPECT_EQ(s.telemetry.size(), 1u);
  EXPECT_EQ(s.plans.size(), 1u);
  EXPECT_EQ(s.relays.size(), 2u);
  EXPECT_TRUE(s.earnings.empty());
  EXPECT_TRUE(s.groups.empty());
  EXPECT_TRUE(s.keys.empty());
}

TEST(ClusterSnapshot, PhoneWithItsStandingOnly) {
  Fixture f;
  f.told = cs::Told{.role = "developer",
                    .department = "lab",
                    .group = "g",
                    .reserve = true,
                    .tokens_left = 17,
                    .earn = true,
                    .policy = true,
                    .asked_tokens = 50,
                    .asked_at_ms = 1234,
                    .measure_since_ms = 77};
  const auto s = cluster_snapshot(f.sources(false), kNow);
  EXPECT_EQ(s.people, (std::vector<v1::Person>{{msg(f.self), "developer", "lab", true, 17, "g"}}));
  EXPECT_EQ(s.requests, (std::vector<v1::TokenRequest>{{msg(f.self), 50, "", 1234}}));
  EXPECT_TRUE(s.earn);
  EXPECT_TRUE(s.policy);
  EXPECT_EQ(s.measure_since_unix_ms, 77);
  f.told->asked_tokens = 0;
  EXPECT_TRUE(cluster_snapshot(f.sources(false), kNow).requests.empty());
}

TEST(ClusterSnapshot, PhoneWithAnAdminView) {
  Fixture f;
  f.told = cs::Told{.role = "admin", .tokens_left = -1, .asked_tokens = 9};
  const Json two_requests =
      Json::parse(R"([{"member":")" + f.other.id + R"(","tokens":5,"reason":"a","at_ms":2},[")" +
                  f.self.id + R"(",6,"b",1]])");
  struct Case {
    const char* what;
    Json view;
    std::size_t people;
    std::uint64_t reserve;
    std::size_t requests;
  } cases[] = {
      {"people, reserve and requests",
       {{"people",
         Json::array(
             {{{"id", f.self.id}}, {{"id", "bad"}}, {{"id", f.admin.id}, {"role", "admin"}}})},
        {"reserveTokens", 12},
        {"requests", two_requests}},
       2,
       12,
       2},
      {"people not an array: this device from its standing",
       {{"people", "x"}, {"reserveTokens", -3}},
       1,
       0,
       0},
      {"a fractional reserve and a request list that does not read",
       {{"people", Json::array()},
        {"reserveTokens", 2.5},
        {"requests", Json::array({{{"member", f.self.id}}})}},
       0,
       0,
       0},
      {"a view that is not an object", Json::array({1}), 1, 0, 0},
  };
  for (const auto& k : cases) {
    f.admin_view = k.view;
    const auto s = cluster_snapshot(f.sources(false), kNow);
    EXPECT_EQ(s.people.size(), k.people) << k.what;
    EXPECT_EQ(s.reserve_tokens, k.reserve) << k.what;
    EXPECT_EQ(s.requests.size(), k.requests)
        << k.what << ": an admin view's requests replace the own ask";
  }
  f.admin_view = cases[0].view;
  const auto s = cluster_snapshot(f.sources(false), kNow);
  EXPECT_EQ(s.people[1], (v1::Person{msg(f.admin), "admin", "", false, -1, ""}));
  EXPECT_EQ(s.requests[1], (v1::TokenRequest{msg(f.self), 6, "b", 1})) << "in the view's order";
}

TEST(ClusterSnapshot, EncodesAndReadsBack) {
  Fixture f;
  f.c.state.policy = cs::Policy{.earn = true, .reserve_percent = 10};
  ASSERT_TRUE(f.requests.add({f.self.id, 2, "mine", kNow - 2000}));
  const auto s = cluster_snapshot(f.sources(true), kNow);
  auto back = v1::ClusterSnapshot::decode(s.encode_to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace tavrin::service::snapshot
