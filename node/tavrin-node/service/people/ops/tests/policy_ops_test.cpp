// Policy, gifts, groups, the office network and measuring: the changes the requests become, the
// refusals before and on the administrator's change road, and the changes committed for a computer
// alone in its cluster; and the administrator test on a computer and on a phone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lone_people.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/policy_ops.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin;
using namespace tavrin::service::people;
namespace cs = tavrin::consensus::state;
using tavrin::service::people::Refusal;
using tavrin::service::people::RefusalKind;

namespace {

v1::NodeId node_id(const NodeId& id) {
  v1::NodeId out;
  out.ed25519_public_key.assign(id.bytes.begin(), id.bytes.end());
  return out;
}

// A node id of the wire of `length` bytes, each `fill`: a malformed one when the length is not 32.
v1::NodeId filled_node_id(std::size_t length, std::uint8_t fill) {
  v1::NodeId id;
  id.ed25519_public_key.assign(length, fill);
  return id;
}

}  // namespace

// Calls the conversions directly, with no log, member list or presence involved. They refuse what
// cannot be expressed as a change and leave the cluster's own rules to the road that PolicyOps
// goes through.
TEST(PolicyChanges, RequestsBecomeTheirChanges) {
  v1::SetPolicyRequest policy;
  policy.earn = true;
  policy.daily = 100;
  // The departments come in as sales, lab and are expected as lab, sales, so the order in the
  // request must not show in the change.
  policy.departments = {{"sales", 20}, {"lab", 50}};
  policy.reserve_percent = 255;  // fits: validation refuses it later
  auto p = policy_change(policy);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(
      *p,
      cs::Change(cs::change::SetPolicy{cs::Policy{true, 100, {{"lab", 50}, {"sales", 20}}, 255}}));
  // 256 needs a ninth bit; cut down to eight it would become 0, a reserve nobody asked for. The
  // conversion therefore refuses it itself, with the sentence that a reserve of 91 later gets from
  // set_policy.
  policy.reserve_percent = 256;
  EXPECT_EQ(policy_change(policy).error(),
            (Refusal{"the reserve is 90 percent at most", RefusalKind::invalid_argument}));

  v1::GiveTokensRequest give;
  give.tokens = 5;
  EXPECT_EQ(give_change(give).error(),
            (Refusal{"the request names no member", RefusalKind::invalid_argument}));
  give.member = filled_node_id(31, 1);
  EXPECT_EQ(give_change(give).error(),
            (Refusal{"the request names no member", RefusalKind::invalid_argument}));
  // The right length is all that is asked of an id here: 32 bytes of 0xab become 64 hexadecimal
  // digits, and whether such a member exists is not looked at. In PolicyOps, give_tokens answers
  // that with "no such member".
  give.member = filled_node_id(32, 0xab);
  EXPECT_EQ(std::get<cs::change::Give>(give_change(give)->v).to,
            to_hex(std::vector<std::uint8_t>(32, 0xab)));

  // A group: the name trimmed; no budget is the zero budget, whose encoding is empty; removing
  // ignores the budget.
  v1::SetGroupRequest group;
  group.name = "  office \n";
  group.models = {"llama", "qwen"};
  EXPECT_EQ(group_change(group),
            cs::Change(cs::change::SetGroup{"office", cs::Group{{}, {"llama", "qwen"}}}));
  group.budget = v1::Budget{};
  group.budget->paused = true;
  EXPECT_EQ(group_change(group),
            cs::Change(cs::change::SetGroup{"office", cs::Group{{40, 1}, {"llama", "qwen"}}}));
  // The request still carries its budget and models; the change holds no group at all, and that
  // absence is what means removal.
  group.remove = true;
  EXPECT_EQ(group_change(group), cs::Change(cs::change::SetGroup{"office", std::nullopt}));

  // The office network: gateways in hexadecimal, a port past 65,535 taken as 65,535; none closes
  // it.
  v1::SetApiNetworkRequest network;
  EXPECT_EQ(api_network_change(network), cs::Change(cs::change::SetApiNetwork{std::nullopt}));
  network.network = v1::ApiNetwork{};
  network.network->gateways = {filled_node_id(32, 0x0f)};
  network.network->allowed = {"10.0.5.0/24"};
  network.network->http = true;
  // 70,000 does not fit into sixteen bits. Wrapped around it would be 4,464, a port that could
  // really open but that nobody named; held at the top it is 65,535.
  network.network->port = 70'000;
  EXPECT_EQ(api_network_change(network),
            cs::Change(cs::change::SetApiNetwork{cs::ApiNetwork{
                {to_hex(std::vector<std::uint8_t>(32, 0x0f))}, {"10.0.5.0/24"}, true, 65'535}}));
}

// Here the answer to is_admin comes from the rights in the device's own token, and it has three
// outcomes: true, false, or an error when the token does not verify against the cluster that the
// device facts name.
TEST(AuthorizeCaller, APhoneAsksItsOwnMembershipToken) {
  const auto key = network::NodeKey::generate();
  const DeviceTable devices{"devices"};
  const auto cluster_key = membership::ClusterKey::generate();
  auto handles = lone::handles(key, devices, cluster_key.id());
  struct Case {
    std::vector<membership::MemberRight> rights;
    bool admin;
  };
  for (const auto& c :
       std::vector<Case>{{{membership::MemberRight::Node, membership::MemberRight::Admin}, true},
                         {{membership::MemberRight::Node, membership::MemberRight::User}, false}}) {
    auto token = membership::issue_membership_token(cluster_key, key.id(), c.rights, 1'700'000'000);
    ASSERT_TRUE(token.has_value());
    handles.token = *token;
    auto admin = lone::concern(handles)->is_admin();
    ASSERT_TRUE(admin.has_value()) << admin.error().message;
    EXPECT_EQ(*admin, c.admin);
  }
  // A token of another cluster does not verify: its failure is the answer.
  handles.device =
      test_support::fake_device_facts(key.id(), membership::ClusterKey::generate().id());
  // handles still holds the last token of the loop, valid for the first cluster, while the device
  // facts now name a fresh one. The result must be an error and not false, so that a token that
  // does not verify is not mistaken for a plain user's.
  auto refused = lone::concern(handles)->is_admin();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("membership token")) << refused.error().message;
}

// One lone computer goes through the whole sequence, and the parts build on the state left before
// them: a gift without a policy, a policy without presence, then the policy, the refusals, group,
// network and measuring. Moving a step can change which refusal comes first.
TEST(PolicyOps, AdministratorsChangesReachTheClusterLog) {
  test_support::run_async([]() -> network::Task<void> {
    lone::Computer home;
    auto admin = home.people->is_admin();
    EXPECT_TRUE(admin.has_value() && *admin);
    const v1::NodeId me = node_id(home.key.id());

    // Refusals the road gives before it asks for presence, and the presence refusal itself.
    v1::GiveTokensRequest give;
    give.member = me;
    give.tokens = 10;
    auto no_policy = co_await give_tokens(home.parts(), give);
    // The ASSERT macros of gtest leave with a plain return, which a coroutine cannot contain; this
    // one guards the read of error() in the next check.
    CO_ASSERT_TRUE(!no_policy.has_value());
    EXPECT_EQ(no_policy.error(), (Refusal{"no policy is set: nothing is counted yet",
                                          RefusalKind::failed_precondition}));
    v1::SetPolicyRequest policy;
    policy.daily = 100;
    policy.departments = {{"lab", 50}};
    policy.reserve_percent = 10;
    // The same request is sent again after confirm_presence and then succeeds, so presence is the
    // one thing missing here.
    auto unconfirmed = co_await set_policy(home.parts(), policy);
    CO_ASSERT_TRUE(!unconfirmed.has_value());
    EXPECT_EQ(unconfirmed.error(), (Refusal{std::string(service::log::kPresenceRefusal),
                                            RefusalKind::failed_precondition}));
    EXPECT_FALSE(home.agreed().policy.has_value());

    // One confirmation carries the changes below it; none of them confirms again.
    home.confirm_presence();
    auto set = co_await set_policy(home.parts(), policy);
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
    // This policy has to stand before the gift cases, which would otherwise stop at "no policy is
    // set".
    EXPECT_EQ(home.agreed().policy, (cs::Policy{false, 100, {{"lab", 50}}, 10}));

    // Refusals, each changing nothing.
    v1::SetPolicyRequest high_reserve;
    high_reserve.reserve_percent = 91;
    v1::GiveTokensRequest stranger;
    // A well-formed id that belongs to no member: it passes the conversion and is refused as not
    // found, unlike a malformed id, which is an invalid argument.
    stranger.member = filled_node_id(32, 9);
    stranger.tokens = 1;
    v1::GiveTokensRequest nothing;
    nothing.member = me;
    v1::SetGroupRequest unnamed;
    unnamed.name = "  ";
    v1::SetApiNetworkRequest low_port;
    low_port.network = v1::ApiNetwork{};
    low_port.network->gateways = {me};
    low_port.network->allowed = {"10.0.5.0/24"};
    low_port.network->port = 80;
    v1::SetApiNetworkRequest no_gateway;
    no_gateway.network = v1::ApiNetwork{};
    no_gateway.network->allowed = {"10.0.5.0/24"};
    struct Case {
      std::string name;
      // The calls are coroutine lambdas, and a coroutine lambda reaches its captures through the
      // lambda object. The objects must outlive their tasks, which holds because cases keeps them
      // and the loop awaits each task at once.
      std::function<network::Task<std::optional<Refusal>>()> call;
      Refusal refusal;
    };
    // Brings answers of different response types to one optional. Success becomes nullopt, which
    // matches no case, so an accepted request fails the test.
    auto refusal_of = [](const auto& answer) -> std::optional<Refusal> {
      if (answer) return std::nullopt;
      return answer.error();
    };
    std::vector<Case> cases{
        {"reserve 91",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await set_policy(home.parts(), high_reserve));
         },
         {"the reserve is 90 percent at most", RefusalKind::invalid_argument}},
        {"a gift to no member",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await give_tokens(home.parts(), stranger));
         },
         {"no such member", RefusalKind::not_found}},
        {"a gift of nothing",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await give_tokens(home.parts(), nothing));
         },
         {"the reserve does not hold that many tokens", RefusalKind::failed_precondition}},
        {"a group without a name",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await set_group(home.parts(), unnamed));
         },
         {"a group's name is 1 to 40 characters, with no control characters",
          RefusalKind::invalid_argument}},
        {"the office API on port 80",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await set_api_network(home.parts(), low_port));
         },
         {"the office API opens on a port from 1024 on", RefusalKind::failed_precondition}},
        {"the office API without a gateway",
         [&]() -> network::Task<std::optional<Refusal>> {
           co_return refusal_of(co_await set_api_network(home.parts(), no_gateway));
         },
         {"the office API opens on one gateway at least, a member of the cluster",
          RefusalKind::failed_precondition}},
    };
    const auto before = home.agreed();
    for (const auto& c : cases) {
      auto refused = co_await c.call();
      EXPECT_EQ(refused, std::optional<Refusal>(c.refusal)) << c.name;
    }
    EXPECT_EQ(home.agreed().changes, before.changes);

    // A group with a budget, then removed.
    v1::SetGroupRequest group;
    group.name = " office ";
    group.budget = v1::Budget{};
    group.budget->paused = true;
    group.models = {"llama"};
    auto grouped = co_await set_group(home.parts(), group);
    EXPECT_TRUE(grouped.has_value()) << (grouped ? "" : grouped.error().message);
    auto groups = home.agreed().groups;
    EXPECT_EQ(groups,
              (std::map<std::string, cs::Group>{{"office", cs::Group{{40, 1}, {"llama"}}}}));
    group.remove = true;
    auto removed = co_await set_group(home.parts(), group);
    EXPECT_TRUE(removed.has_value()) << (removed ? "" : removed.error().message);
    EXPECT_TRUE(home.agreed().groups.empty());

    // The office network opens on this device, its port cut to 65,535, and closes again.
    v1::SetApiNetworkRequest network;
    network.network = v1::ApiNetwork{};
    network.network->gateways = {me};
    network.network->allowed = {"10.0.5.0/24"};
    network.network->port = 70'000;
    auto opened = co_await set_api_network(home.parts(), network);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    auto api = home.agreed().api_network;
    // The gateway is stored as this device's id in text form, and http, left unset in the request,
    // is stored as false.
    EXPECT_EQ(api, (cs::ApiNetwork{{home.me()}, {"10.0.5.0/24"}, false, 65'535}));
    const v1::SetApiNetworkRequest close;
    auto closed = co_await set_api_network(home.parts(), close);
    EXPECT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message);
    EXPECT_FALSE(home.agreed().api_network.has_value());

    // Measuring: the cluster asks every device to measure itself again from now.
    const auto asked = now_unix_ms();
    auto measured = co_await measure_all(home.parts());
    EXPECT_TRUE(measured.has_value()) << (measured ? "" : measured.error().message);
    // The stored time may lie up to one second before the call: with asked at 5,999, a stamp cut
    // to the whole second, 5,000, still passes.
    EXPECT_GE(home.agreed().measure_since_ms, asked - 1000);
  });
}

TEST(GroupRecords, AreWrittenWithTheBudgetAsNumbersAndTheMethodsInFull) {
  cs::Agreed agreed = cs::empty_cluster_state();
  v1::Budget paused;
  paused.paused = true;
  agreed.groups["empty"] = cs::Group{device::budget_to_bytes(v1::Budget{}), {}};
  agreed.groups["paused"] = cs::Group{device::budget_to_bytes(paused), {"llama"}};
  // The largest 64-bit count must come out digit for digit. Passed through a double it would round
  // to 18446744073709551616, one too many.
  agreed.methods = cs::Methods{false, true, std::numeric_limits<std::uint64_t>::max()};
  const std::string text = cs::agreed_to_json(agreed);
  // The JSON is searched as text, so the order of the keys and the absence of spaces are part of
  // what is checked; the zero budget must be written as an empty array and not left out.
  EXPECT_NE(
      text.find(
          R"("groups":{"empty":{"budget":[],"models":[]},"paused":{"budget":[40,1],"models":["llama"]}})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("methods":{"system_lock":false,"phone":true,"tokens_a_day":18446744073709551615})"),
      std::string::npos)
      << text;
}
