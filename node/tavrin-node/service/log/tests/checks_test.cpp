// The change check, the audit texts and the presence and clock checks, over small fixtures.
#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/protocol/wire.hpp"
#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::service::log {
namespace {

namespace cs = consensus::state;
namespace ch = consensus::state::change;

// Pins the exact refusals, audit texts and time limits that the rest of the component promises.
// The change and text tests run tables of cases over one small cluster, built afresh for each test
// that needs it, and compare whole strings, so a reworded message fails here too. The presence
// tests write a real file into a temporary folder, and the clock test builds its own state.
// Current times are passed in as numbers, so no result depends on when the tests run.
const std::string kA(64, 'a');  // administrator
const std::string kB(64, 'b');  // user
// Holds for the fixture as built; the system key test adds this id to its own copy as a member.
const std::string kC(64, 'c');  // not a member
// A valid Ed25519 public key in hexadecimal (the base point).
const std::string kKey = "5866666666666666666666666666666666666666666666666666666666666666";

// Encodes a budget as a group carries it, in bytes. Memory and cores stay fixed while the share
// and hours come from the caller unchecked, so that a case can encode values which the change
// check has to refuse.
cs::Bytes budget_bytes(float share, std::uint32_t start, std::uint32_t end,
                       std::uint32_t weekdays) {
  v1::Budget b;
  b.memory_bytes = 2147483648u;
  b.cpu_cores = 4;
  b.gpu_share = share;
  v1::HoursWindow w;
  w.start_minute = start;
  w.end_minute = end;
  w.weekdays = weekdays;
  b.hours.push_back(w);
  return protocol::encode_message_to_bytes(b);
}

// One administrator, one user in the group lab, one API key and one enrolled approver: the least
// that lets the cases collide with something. It is returned by value, so a test can alter its
// copy freely.
cs::Agreed fixture() {
  cs::Agreed s;
  s.members[kA] = {};
  s.members[kB] = {};
  // The only administrator, which the cases about demoting or removing the last one rely on. A
  // second one here would turn those refusals into passes.
  s.people[kA] = cs::Person{cs::Role::Admin, "", false, ""};
  // Being in lab is what makes taking that group away a refusal.
  s.people[kB] = cs::Person{cs::Role::User, "", false, "lab"};
  s.groups["lab"] = cs::Group{};
  cs::ApiKey key;
  key.owner = kA;
  key.name = "ci";
  // The id k1 and this hash are both taken, and the table tries each alone: k2 with this hash,
  // then k1 with a fresh one.
  key.hash = std::string(64, '1');
  s.keys["k1"] = key;
  s.approvers[kKey] = cs::Approver{"phone", 1};
  return s;
}

// Leaves the system flag at its default; the one test that needs it sets it afterwards.
cs::ApiKey api_key(std::string owner, std::string name, std::string hash) {
  cs::ApiKey k;
  k.owner = std::move(owner);
  k.name = std::move(name);
  k.hash = std::move(hash);
  return k;
}

// An offer with one installer, so that only its version decides the outcome in the cases that use
// it.
cs::Offer offer(std::string version) {
  cs::Offer o;
  o.version = std::move(version);
  o.files.push_back(cs::File{"windows-x86_64", "setup.exe", std::string(64, '0'), 10, "sig"});
  o.at_once = 2;
  return o;
}

// Each row names a state, a change and the refusal expected, with nothing meaning accepted.
// Comparing the whole text also pins which check answers first when a change breaks two rules:
// giving to a non-member is refused for the missing policy in the plain fixture, and for the
// membership once a policy is set.
TEST(ValidateChange, ChecksEachVariantInOrder) {
  cs::Agreed s = fixture();
  cs::Agreed with_policy = s;
  // The last number is the reserve's percentage, which the give cases divide the earnings by.
  with_policy.policy = cs::Policy{false, 100, {}, 50};
  // The user is not marked for the reserve, so 10,000 thousandths at 50 percent leave 5,000.
  // Giving 5 tokens therefore passes and giving 6 is refused.
  with_policy.ledger.earned[kB].tokens_milli = 10'000;  // half of it, 5 tokens, for the reserve
  cs::Agreed offering = s;
  // The same version is refused while this offer runs, and accepted in the stopped copy below, so
  // the two states differ in that flag alone.
  offering.update = cs::Rollout{offer("1.2"), 5, false};
  cs::Agreed stopped = offering;
  stopped.update->stopped = true;
  const std::string tab_department = "a\tb";
  // U+0085 is a control character above the ASCII range, so a check for values below 32 alone
  // would miss it.
  const std::string nel_group = "la\u0085b";
  const std::string greek60(60 * 2, 'x');
  // 30 characters that take 60 bytes in UTF-8.
  std::string two_byte_30;
  for (int i = 0; i < 30; ++i) two_byte_30 += "\u00e9";
  // The state is held by pointer, so the states above must outlive the table; many rows share one
  // without copying it.
  struct Case {
    const char* what;
    const cs::Agreed* state;
    cs::Change change;
    std::optional<std::string> refusal;
  };
  auto person = [](cs::Role r, std::string dept, std::string group) {
    return cs::Person{r, dept, false, group};
  };
  // A network that passes as it stands, with port 0. It is the base for the office API cases.
  cs::ApiNetwork net{{kA}, {"10.0.5.0/24"}, false, 0};
  // Copies the good network and lets the case alter one field, so a refusal can only come from
  // that field.
  auto net_with = [&](auto f) {
    cs::ApiNetwork n = net;
    f(n);
    return n;
  };
  // Limits are tried on both sides: 60 and 61 characters, ports 1023 and 1024. Minute 1440 is
  // refused as the start of a window but accepted as its end. Names are judged without the spaces
  // around them: a blank one counts as missing, and " lab " still finds the group lab. An approval
  // inside an approval is refused, while an approval around a blank cluster name passes, although
  // that same name is refused when it comes bare.
  const std::vector<Case> cases = {
      {"person of a non-member", &s, ch::SetPerson{kC, person(cs::Role::User, "", "")},
       "no such member"},
      {"department of 60", &s, ch::SetPerson{kB, person(cs::Role::User, std::string(60, 'd'), "")},
       std::nullopt},
      {"department of 61", &s, ch::SetPerson{kB, person(cs::Role::User, std::string(61, 'd'), "")},
       "a department's name is 60 characters at most, with no control characters"},
      {"30 two-byte letters", &s, ch::SetPerson{kB, person(cs::Role::User, two_byte_30, "")},
       std::nullopt},
      {"tab in a department", &s, ch::SetPerson{kB, person(cs::Role::User, tab_department, "")},
       "a department's name is 60 characters at most, with no control characters"},
      {"unknown group", &s, ch::SetPerson{kB, person(cs::Role::User, "", "ops")}, "no such group"},
      {"the only admin made a developer", &s,
       ch::SetPerson{kA, person(cs::Role::Developer, "", "")},
       "a cluster keeps one administrator at least: make another one first"},
      {"making an admin", &s, ch::SetPerson{kB, person(cs::Role::Admin, "", "")}, std::nullopt},
      {"removing the only admin", &s, ch::RemoveMember{kA, {}},
       "a cluster keeps one administrator at least: make another one first"},
      {"removing a user", &s, ch::RemoveMember{kB, {}}, std::nullopt},
      {"blank name", &s, ch::SetName{"  \t"}, "a cluster has a name"},
      {"anchor outside", &s, ch::SetAnchors{{kA, kC}}, "an anchor is a member of the cluster"},
      {"no anchors", &s, ch::SetAnchors{{}}, std::nullopt},
      {"reserve 91", &s, ch::SetPolicy{cs::Policy{false, 1, {}, 91}},
       "the reserve is 90 percent at most"},
      {"give without policy", &s, ch::Give{kC, 1}, "no policy is set: nothing is counted yet"},
      {"give to a non-member", &with_policy, ch::Give{kC, 1}, "no such member"},
      {"give 0", &with_policy, ch::Give{kB, 0}, "the reserve does not hold that many tokens"},
      {"give the whole reserve", &with_policy, ch::Give{kB, 5}, std::nullopt},
      {"give beyond", &with_policy, ch::Give{kB, 6}, "the reserve does not hold that many tokens"},
      {"blank group name", &s, ch::SetGroup{"   ", cs::Group{}},
       "a group's name is 1 to 40 characters, with no control characters"},
      {"group name with U+0085", &s, ch::SetGroup{nel_group, cs::Group{}},
       "a group's name is 1 to 40 characters, with no control characters"},
      {"taking away a group in use", &s, ch::SetGroup{" lab ", std::nullopt},
       "devices are in the group: move them first"},
      {"a budget of bad hours", &s,
       ch::SetGroup{"gpu", cs::Group{budget_bytes(0.5f, 1440, 10, 1), {}}},
       "the group's hours or shares are not ones"},
      {"a budget of bad share", &s,
       ch::SetGroup{"gpu", cs::Group{budget_bytes(1.5f, 0, 10, 1), {}}},
       "the group's hours or shares are not ones"},
      {"a damaged budget", &s, ch::SetGroup{"gpu", cs::Group{{0xff, 0xff}, {}}},
       "the group's hours or shares are not ones"},
      {"a good budget", &s, ch::SetGroup{"gpu", cs::Group{budget_bytes(0.5f, 60, 1440, 127), {}}},
       std::nullopt},
      {"key of a non-member", &s, ch::AddKey{"k2", api_key(kC, "x", std::string(64, '2'))},
       "no such member"},
      {"key without a name", &s, ch::AddKey{"k2", api_key(kA, " ", std::string(64, '2'))},
       "a key's name is 1 to 60 characters, with no control characters"},
      {"hash of 63", &s, ch::AddKey{"k2", api_key(kA, "x", std::string(63, '2'))},
       "that key is one already"},
      {"hash taken", &s, ch::AddKey{"k2", api_key(kA, "x", std::string(64, '1'))},
       "that key is one already"},
      {"id taken", &s, ch::AddKey{"k1", api_key(kA, "x", std::string(64, '2'))},
       "that key is one already"},
      {"revoke unknown", &s, ch::RevokeKey{"k9"}, "no such key"},
      {"office API port 0", &s, ch::SetApiNetwork{net}, std::nullopt},
      {"office API port 1023", &s, ch::SetApiNetwork{net_with([](auto& n) { n.port = 1023; })},
       "the office API opens on a port from 1024 on"},
      {"office API port 1024", &s, ch::SetApiNetwork{net_with([](auto& n) { n.port = 1024; })},
       std::nullopt},
      {"office API /33", &s,
       ch::SetApiNetwork{net_with([](auto& n) { n.allowed = {"10.0.0.0/33"}; })},
       "the office API names the addresses that may call: an address or a range, 10.0.5.0/24"},
      {"office API IPv6", &s,
       ch::SetApiNetwork{net_with([](auto& n) { n.allowed = {"::1", "fd00::/8"}; })}, std::nullopt},
      {"office API gateway outside", &s,
       ch::SetApiNetwork{net_with([](auto& n) { n.gateways = {kC}; })},
       "the office API opens on one gateway at least, a member of the cluster"},
      {"office API closed", &s, ch::SetApiNetwork{std::nullopt}, std::nullopt},
      {"update without files", &s, ch::OfferUpdate{cs::Offer{"1.3", "", {}, 1}},
       "an update offers a version and its installers"},
      {"update on offer", &offering, ch::OfferUpdate{offer("1.2")},
       "this version is being offered already"},
      {"update offered again once stopped", &stopped, ch::OfferUpdate{offer("1.2")}, std::nullopt},
      {"stop without update", &s, ch::StopUpdate{}, "no update is being offered"},
      {"failed another version", &offering, ch::UpdateFailed{kB, "1.1"},
       "no such update is being offered"},
      {"approver of 62 digits", &s, ch::AddApprover{kKey.substr(0, 62), "x"},
       "an Tavrin Key is an Ed25519 public key, in hex"},
      {"approver not a point", &s, ch::AddApprover{std::string(64, 'f'), "x"},
       "an Tavrin Key is an Ed25519 public key, in hex"},
      {"approver enrolled", &s, ch::AddApprover{kKey, "x"}, "this Tavrin Key is enrolled already"},
      {"remove unknown approver", &s, ch::RemoveApprover{std::string(64, '9')},
       "no such Tavrin Key"},
      {"approval of an approval", &s,
       cs::make_approved(cs::make_approved(ch::MeasureAll{}, kKey, 1, {}), kKey, 1, {}),
       "an approval approves one change"},
      {"approval of an invalid change", &s, cs::make_approved(ch::SetName{" "}, kKey, 1, {}),
       std::nullopt},
      {"begin", &s, ch::Begin{}, std::nullopt},
  };
  // No cluster key is given, so no membership token can be verified and the roles have to come
  // from the person records. The row's name is printed on a mismatch, as all rows share this line.
  for (const auto& c : cases)
    EXPECT_EQ(validate_change(*c.state, c.change, std::nullopt), c.refusal) << c.what;
}

TEST(ValidateChange, ASystemKeyIsAnAdministratorsByPersonRecordOnly) {
  cs::Agreed s = fixture();
  // Membership is needed here, or the refusal would be the one for a non-member and would say
  // nothing about the role.
  s.members[kC] = {};  // a member without a person record: its token is not asked
  cs::ApiKey k = api_key(kC, "ops", std::string(64, '3'));
  k.system = true;
  EXPECT_EQ(validate_change(s, ch::AddKey{"k3", k}, std::nullopt),
            "a system's key is an administrator's");
  // Only the owner changes between the two checks, so the owner's role alone decides the result.
  k.owner = kA;
  EXPECT_EQ(validate_change(s, ch::AddKey{"k3", k}, std::nullopt), std::nullopt);
}

// Compares the text for each change, including the wording that depends on its values: none or
// several anchors, a probation that ends or begins, a policy that earns or grants. An approved
// change reads the same as the change inside it.
TEST(DescribeChange, WritesTheAuditText) {
  // Longer than the ten characters of an id that the texts keep, so the cut shows; the
  // eight-character id in the table stays whole.
  const std::string id16 = "0123456789abcdef";
  struct Case {
    cs::Change change;
    std::string text;
  };
  // Minutes 480 and 1020 must come out as 08:00 and 17:00, and the share 0.5 as 50%. A budget that
  // does not decode is still described, with half the memory and all cores, and an empty model
  // list reads as every model.
  cs::Group group{budget_bytes(0.5f, 480, 1020, 31), {"llama", "qwen"}};
  const std::vector<Case> cases = {
      {ch::SetPerson{id16, cs::Person{cs::Role::Admin, "", true, "lab"}},
       "0123456789 is a administrator, group lab, nobody's: earns for the reserve"},
      {ch::SetPerson{"12345678", cs::Person{cs::Role::User, "", false, ""}}, "12345678 is a user"},
      {ch::SetPerson{id16, cs::Person{cs::Role::Developer, "sales", false, ""}},
       "0123456789 is a developer, department sales"},
      {ch::RemoveMember{id16, {}}, "Removed 0123456789"},
      {ch::SetName{"home"}, "Named the cluster home"},
      {ch::SetRelays{{"a", "b"}}, "Set 2 relays"},
      {ch::SetAnchors{{}}, "Let every computer vote"},
      {ch::SetAnchors{{"a", "b", "c"}}, "Kept the vote to 3 anchors"},
      {ch::SetProbation{id16, 0}, "Ended a giver's probation"},
      {ch::SetProbation{id16, 1'900'000'000'000}, "Put a new giver on probation"},
      {ch::Begin{}, "Began signing changes"},
      {ch::SetPolicy{cs::Policy{true, 100, {{"x", 1}}, 25}}, "Tokens: earn by giving, reserve 25%"},
      {ch::SetPolicy{cs::Policy{false, 100, {}, 0}}, "Tokens: 100 tokens a day, reserve 0%"},
      {ch::Give{id16, 40}, "Gave 0123456789 40 tokens from the reserve"},
      {ch::SetGroup{"lab", std::nullopt}, "Took the group lab away"},
      {ch::SetGroup{"lab", group},
       "Set the group lab: 2.00 GiB, 4 cores, 50% of the GPU, 08:00\u201317:00; llama, qwen"},
      {ch::SetGroup{"lab", cs::Group{{0xff}, {}}},
       "Set the group lab: half the memory, all cores; every model"},
      {ch::AddKey{"k1", api_key(id16, "ci", "")}, "Made the API key k1 (ci) for 0123456789"},
      {ch::RevokeKey{"k1"}, "Revoked the API key k1"},
      {ch::SetApiNetwork{std::nullopt}, "Closed the API to the office network"},
      {ch::SetApiNetwork{cs::ApiNetwork{{"g1", "g2"}, {"10.0.5.0/24", "10.0.6.1"}, true, 0}},
       "Opened the API to the office network on 2 gateway(s), port 7603, from 10.0.5.0/24, "
       "10.0.6.1, plain HTTP let in"},
      {ch::OfferUpdate{offer("1.2")}, "Offered Tavrin 1.2 to the devices, 2 at a time"},
      {ch::StopUpdate{}, "Stopped the update"},
      {ch::UpdateFailed{id16, "1.2"},
       "Stopped the update by itself: 0123456789 did not come back on 1.2"},
      {ch::MeasureAll{}, "Asked every device to measure itself again"},
      {ch::AddApprover{kKey, "phone"}, "Enrolled the Tavrin Key phone"},
      {ch::RemoveApprover{kKey}, "Took the Tavrin Key 5866666666 out"},
      {ch::SetMethods{cs::Methods{true, false, 10}},
       "Besides an Tavrin Key: the computer's own lock on, a phone's fingerprint off"},
      {cs::make_approved(ch::MeasureAll{}, kKey, 1, {}),
       "Asked every device to measure itself again"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_change(c.change), c.text);
}

// Covers the whole path from file to number: a missing file, space around the number, signs, stray
// characters and both ends of the 64-bit range.
TEST(Presence, ReadsTheConfirmedTime) {
  test_support::TempFolder dir;
  auto write = [&](const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next read. Opening it also empties the file, so no case sees the one before.
    std::ofstream(dir / "presence", std::ios::binary) << text;
  };
  EXPECT_EQ(presence_time(dir.path), std::nullopt);  // no file
  // The digits 9223372036854775808 fit only behind a minus: the reader builds the value as a
  // negative number and cannot turn the lowest one round. A lone sign leaves no digits, the space
  // in "1 2" is not a digit, and the byte ff is not valid UTF-8.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"  1700000000\n", 1700000000},
      {"+1700000000", 1700000000},
      {"-5", -5},
      {"17x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"1 2", std::nullopt},
      {"\xff", std::nullopt}};
  for (const auto& [text, value] : cases) {
    write(text);
    EXPECT_EQ(presence_time(dir.path), value) << text;
  }
}

// The limit counts whole seconds and includes its end: 600 seconds old passes, 601 does not.
TEST(Presence, HoldsForTenMinutes) {
  test_support::TempFolder dir;
  // The extra 500 ms are cut off by the division to seconds, so now counts as 1,700,000,000 and
  // the ages below come out exact.
  const std::int64_t now_ms = 1'700'000'000'500;
  const std::string refusal(kPresenceRefusal);
  // The folder is still empty here, so a presence that was never confirmed is refused just like an
  // old one.
  EXPECT_EQ(presence_check(dir.path, now_ms), refusal);
  // One second in the future is refused as well, because the unsigned age wraps to a huge number;
  // an age of 0 passes.
  for (auto [at, ok] : std::vector<std::pair<std::int64_t, bool>>{{1'700'000'000 - 600, true},
                                                                  {1'700'000'000 - 601, false},
                                                                  {1'700'000'000 + 1, false},
                                                                  {1'700'000'000, true}}) {
    std::ofstream(dir / "presence") << at;
    // The refusal is written as an optional so that both branches of the conditional have a common
    // type.
    EXPECT_EQ(presence_check(dir.path, now_ms),
              ok ? std::nullopt : std::optional<std::string>(refusal))
        << at;
  }
}

// Tries one second on either side of the 300,000 ms allowance, and a state without any audit
// entry.
TEST(Clock, MayBeFiveMinutesBehindTheNewestChange) {
  cs::Agreed s;
  // Without an entry the newest time counts as 0, so even a clock at 0 is not behind.
  EXPECT_EQ(clock_check(s, 0), std::nullopt);  // no audit entry
  s.audit.push_back(cs::Entry{1'000'000'000, "x", "y"});
  // 299,000 ms behind plus the allowance ends 1,000 ms past the entry, so it passes.
  EXPECT_EQ(clock_check(s, 1'000'000'000 - 299'000), std::nullopt);
  // 301,000 ms behind ends 1,000 ms short of the entry, so it is refused.
  EXPECT_EQ(clock_check(s, 1'000'000'000 - 301'000), std::string(kClockRefusal));
}

}  // namespace
}  // namespace tavrin::service::log
