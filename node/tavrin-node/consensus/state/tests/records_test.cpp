/*
 * Checks the JSON text, defaults and refusal messages of the cluster state, its records, and the
 * two tagged unions `Change` and `Command`. Most tests walk a table of cases: a value is written,
 * compared with its exact text and read back, or a bad text is read and its error compared. The
 * exact texts matter because key order, defaults and number ranges are part of the stored form.
 * One test steps outside JSON and checks how a stuck update is found.
 */
#include <gtest/gtest.h>

#include "tavrin/common/json_testing.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state;

namespace {

// The full text of an empty state, with keys in the order the writer emits them. A field added,
// moved or given another default changes this text and fails the first test.
const std::string kEmptyAgreed =
    R"({"name":"","members":{},"removed":[],"revoked":[],"relays":[],"plan":null,)"
    R"("ledger":{"earned":{},"settled":{}},"people":{},"changes":0,"audit":[],"usage":{},"keys":{},)"
    R"("api_network":null,"groups":{},"reserve_spent_milli":0,"policy":null,"accounts":{},"spent_lists":{},)"
    R"("update":null,"approvers":{},"methods":{"system_lock":true,"phone":false,"tokens_a_day":5000},)"
    R"("everyday_day":0,"everyday_given":0,"measure_since_ms":0,"known_plans":{},"plans_signed":false,)"
    R"("batches_signed":false,"anchors":[],"probation":{},"rings":{},"used_approvals":{},)"
    R"("approvals_spent_until":0})";

using json::bare;

// Fills the state with values that differ from the empty one, so that a field lost in writing,
// reading or cloning shows up as an inequality. Several values sit on an edge: escapes in the
// name, negative numbers, and the largest u64.
Agreed populated() {
  Agreed a = empty_cluster_state();
  a.name = "home \"lab\"\n";
  a.members["aa"] = {1, 0, 255};
  // Given out of order on purpose: the text must list them as "a", "b".
  a.removed = {"b", "a"};
  a.revoked = {"r1"};
  a.relays = {"https://relay:443?token=x"};
  // A plan that is present but empty, which must stay distinct from no plan: it is written as []
  // and not as null.
  a.plan = Bytes{};
  // The last number is 2^64 - 1, which a reader that goes through a signed or floating point
  // number would not bring back exactly.
  a.ledger.earned["n1"] = Earned{1, 2, 3, 4, 5, 18446744073709551615ull};
  a.ledger.settled[17] = {3, 1};
  a.people["aa"] = Person{Role::Developer, "ops", true, "g"};
  a.changes = 9;
  a.audit.push_back(Entry{-5, "aa", "Began signing changes"});
  // A negative map key: JSON keys are strings, so -1 has to be written as "-1" and read back as a
  // number.
  a.usage[-1]["key:k1"] = 12;
  a.keys["k1"] = ApiKey{"aa", "build", "ff", true, 10, 60, {"m"}, {"10.0.5.0/24"}, 99};
  a.api_network = ApiNetwork{{"aa"}, {"10.0.0.0/8"}, true, 8443};
  a.groups["g"] = Group{{8, 1}, {"llama"}};
  a.reserve_spent_milli = 77;
  a.policy = Policy{false, 100, {{"ops", 5}}, 10};
  a.accounts["aa"] = Account{1, 2, -3, 4, 5};
  a.spent_lists["aa"] = 4;
  a.update = Rollout{
      Offer{"1.2.0", "notes", {File{"windows-x86_64", "setup.exe", "00", 12, "sig"}}, 2}, 55, true};
  a.approvers["cafe"] = Approver{"phone", 7};
  a.methods = Methods{false, true, 9};
  a.everyday_day = 19000;
  a.everyday_given = 3;
  a.measure_since_ms = -8;
  a.known_plans[5] = Known{"aa", {{"aa", {0, 10, 40, 41}}}, {"aa"}};
  a.plans_signed = true;
  a.batches_signed = true;
  a.anchors = {"z", "y"};
  a.probation["aa"] = 123;
  a.rings[2] = {4, 5};
  return a;
}

}  // namespace

TEST(Agreed, EmptyStateTextAndRoundTrips) {
  EXPECT_EQ(agreed_to_json(empty_cluster_state()), kEmptyAgreed);
  auto back = parse_agreed_json(kEmptyAgreed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, empty_cluster_state());

  const Agreed a = populated();
  const std::string text = agreed_to_json(a);
  auto read = parse_agreed_json(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, a);
  // Writing the value that was read must give the same bytes again, which also covers whatever the
  // equality operator would not notice.
  EXPECT_EQ(agreed_to_json(*read), text);
  EXPECT_NE(text.find(R"("usage":{"-1":{"key:k1":12}})"), std::string::npos);
  EXPECT_NE(text.find(R"("removed":["a","b"])"), std::string::npos);
  EXPECT_NE(text.find(R"("plan":[])"), std::string::npos);

  // A deep copy shares nothing.
  Agreed copy = clone_cluster_state(a);
  // Changes one vector inside a map and one inside an optional, the nested places where a shallow
  // copy would still be tied to the source. The source is then compared with a freshly built
  // state.
  copy.members["aa"].push_back(9);
  copy.update->offer.files.clear();
  EXPECT_EQ(a, populated());
}

// Only `name`, `members`, `revoked` and `relays` are given. The other fields take the values of an
// empty state, the nested unknown key `later` is skipped whole, and spaces around the object are
// allowed.
TEST(Agreed, MinimalTextDefaultsAndUnknownKeys) {
  auto a = parse_agreed_json(
      R"( {"relays":["r"],"later":{"x":[1,{"y":null}]},"revoked":[],"members":{},"name":"n"} )");
  ASSERT_TRUE(a) << a.error().message;
  Agreed want = empty_cluster_state();
  want.name = "n";
  want.relays = {"r"};
  EXPECT_EQ(*a, want);
  // An absent `methods` is not all zeros: it brings the system lock on and 5000 tokens a day.
  EXPECT_EQ(a->methods, (Methods{true, false, 5000}));
}

TEST(Agreed, Refusals) {
  // Each text breaks one rule, mostly on top of the four required fields. The numbers lie just
  // outside their type: 4294967296 is 2^32, one more than a u32 holds, and 256 is one more than a
  // u8 holds. When several required fields are absent, `name` is the one reported.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"a","name":"b","members":{},"revoked":[],"relays":[]})",
       "duplicate field `name`"},
      {R"({"name":"a","members":{},"relays":[]})", "missing field `revoked`"},
      {R"({"revoked":[],"relays":[]})", "missing field `name`"},
      {R"({"name":"a","members":{},"revoked":[],"relays":[],"rings":{"4294967296":[]}})",
       "invalid value: string \"4294967296\", expected u32"},
      {R"({"name":"a","members":{},"revoked":[],"relays":[],"plan":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","members":{},"revoked":[],"relays":[],"changes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","members":{},"revoked":[],"relays":[],"methods":null})",
       "invalid type: null, expected struct Methods"},
      {R"({"name":"a","members":{},"revoked":[],"relays":[]} {})", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Agreed"},
  };
  // The failure is asserted before the error is read, since a result that holds a value has no
  // error to look at.
  for (auto& c : cases) {
    auto r = parse_agreed_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(bare(r.error().message), c.error) << c.text;
  }
  // Maps read from any order come back in ascending order; a repeated map key keeps the last value.
  auto a = parse_agreed_json(
      R"({"name":"","members":{"b":[2],"a":[1],"b":[3]},"revoked":["y","x","y"],"relays":[]})");
  ASSERT_TRUE(a);
  // `revoked` was given as y, x, y and comes back as x, y: it is a set, so the repeat disappears
  // without an error, unlike a repeated field name.
  EXPECT_NE(
      agreed_to_json(*a).find(R"("members":{"a":[1],"b":[3]},"removed":[],"revoked":["x","y"])"),
      std::string::npos);
}

TEST(Records, DefaultsArrayFormsAndRefusals) {
  // Only `role` is required; the other three fields fall back to empty or false and are still
  // written out.
  auto p = json::from_json<Person>(R"({"role":"User"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_json(*p), R"({"role":"User","department":"","reserve":false,"group":""})");
  // A variant without data may also be written as an object with a null value, here for `Admin`.
  EXPECT_EQ(json::from_json<Person>(R"({"role":{"Admin":null}})")->role, Role::Admin);

  // Covers three kinds of refusal across the records. A list that is too short names the expected
  // count, one that is too long leaves "trailing characters", and a number outside its type names
  // that type, as with port 70000 against a u16. Map keys are read strictly too: " 7" with its
  // leading space is no u64.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {json::refusal<Person>(R"({"role":"user"})"),
       "unknown variant `user`, expected one of `Admin`, `Developer`, `User`"},
      {json::refusal<Person>(R"({"department":"x"})"), "missing field `role`"},
      {json::refusal<Person>("[]"), "invalid length 0, expected struct Person with 4 elements"},
      {json::refusal<Policy>("[false,100]"),
       "invalid length 3, expected struct Policy with 4 elements"},
      {json::refusal<Policy>(R"({"earn":false,"daily":1,"reserve_percent":256})"),
       "invalid value: integer `256`, expected u8"},
      {json::refusal<Account>(R"({"spent_milli":0,"given_milli":0,"day":0,"spent_today_milli":0})"),
       "missing field `beyond_milli`"},
      {json::refusal<Spent>(R"({"asker":"a","tokens":-1,"unix_ms":0})"),
       "invalid value: integer `-1`, expected u64"},
      {json::refusal<Spent>(R"(["a",1,2,true,5])"), "trailing characters"},
      {json::refusal<Told>(R"(["user","","",false,-1,false,false,0,0,0,0])"),
       "trailing characters"},
      {json::refusal<ApiKey>(R"({"owner":"o","name":"n"})"), "missing field `hash`"},
      {json::refusal<ApiNetwork>(R"({"gateways":[],"allowed":[],"port":70000})"),
       "invalid value: integer `70000`, expected u16"},
      {json::refusal<Approver>(R"(["k"])"),
       "invalid length 1, expected struct Approver with 2 elements"},
      {json::refusal<Methods>("[true,false,1,2]"), "trailing characters"},
      {json::refusal<Ledger>(R"({"earned":{}})"), "missing field `settled`"},
      {json::refusal<Earned>("[1,2,3]"),
       "invalid length 3, expected struct Earned with 6 elements"},
      {json::refusal<Earned>(
           R"({"layer_tokens":1,"unchecked_layer_tokens":1,"standby_layer_tokens":1,"requests":1,"failed_checks":null})"),
       "invalid type: null, expected u64"},
      {json::refusal<Offer>(R"({"version":"1","files":[]})"), "missing field `at_once`"},
      {json::refusal<Offer>(R"({"version":"1","files":[],"at_once":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {json::refusal<File>(R"({"target":"t","name":"n","sha256":"s","size":1})"),
       "missing field `signature`"},
      {json::refusal<Entry>(R"({"unix_ms":1,"by":"a","by":"b","what":""})"),
       "duplicate field `by`"},
      {json::refusal<Ledger>(R"({"earned":{},"settled":{" 7":[]}})"),
       "invalid value: string \" 7\", expected u64"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Defaults fill in; every key is written back.
  auto told = json::from_json<Told>(
      R"({"role":"user","department":"","group":"","reserve":false,"tokens_left":-1,"earn":false,"policy":false})");
  ASSERT_TRUE(told);
  // `asked_tokens` was not in the text, so it must read as 0 and not be refused.
  EXPECT_EQ(told->asked_tokens, 0u);
  // The unknown `note` is dropped on reading, so it does not appear in the text written below.
  auto key = json::from_json<ApiKey>(R"({"owner":"o","name":"n","hash":"h","note":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(
      json::to_json(*key),
      R"({"owner":"o","name":"n","hash":"h","system":false,"tokens_day":0,"per_minute":0,"models":[],"from":[],"ends_ms":0})");
  // Every field of `Methods` has a default, so both an empty object and an empty list are
  // complete. A list may stop early here, unlike one for `Policy`.
  EXPECT_EQ(*json::from_json<Methods>("{}"), Methods{});
  EXPECT_EQ(*json::from_json<Methods>("[]"), Methods{});
  // The rollout and its file are both given as lists. The rollout has two of its elements, so
  // `stopped` falls back to false, and the fourth element of the file list is its size.
  auto rollout =
      json::from_json<Rollout>(R"([{"version":"1","files":[["t","n","s",1,"g"]],"at_once":1},5])");
  ASSERT_TRUE(rollout);
  EXPECT_FALSE(rollout->stopped);
  EXPECT_EQ(rollout->offer.files[0].size, 1u);
  // The windows return in key order, a before b, and the repeated head "h" is kept once.
  // 4294967295 is the largest u32 and must be accepted.
  auto known = json::from_json<Known>(
      R"({"source":"s","windows":{"b":[1,2],"a":[4294967295]},"heads":["h","h"]})");
  ASSERT_TRUE(known);
  EXPECT_EQ(json::to_json(*known),
            R"({"source":"s","windows":{"a":[4294967295],"b":[1,2]},"heads":["h"]})");
}

TEST(Records, DebugTextsAndValues) {
  EXPECT_EQ(debug_text(Policy{false, 100, {}, 10}),
            "Policy { earn: false, daily: 100, departments: {}, reserve_percent: 10 }");
  EXPECT_EQ(debug_text(ApiNetwork{}),
            "ApiNetwork { gateways: [], allowed: [], http: false, port: 0 }");
  EXPECT_EQ(debug_text(Methods{}),
            "Methods { system_lock: true, phone: false, tokens_a_day: 5000 }");
  // `to_value` yields its keys alphabetically, whereas `to_json` keeps the record's own order: a
  // person starts with `department` here but with `role` there. The two texts are therefore not
  // interchangeable byte for byte.
  EXPECT_EQ(to_value(Methods{}).dump(),
            R"({"phone":false,"system_lock":true,"tokens_a_day":5000})");
  EXPECT_EQ(to_value(Person{}).dump(),
            R"({"department":"","group":"","reserve":false,"role":"User"})");
  // The debug form follows the shape of the variant: named fields in braces, a bare name when
  // there is no data, and parentheses around a single value.
  EXPECT_EQ(debug_text(Change(change::Give{"p1", 5})), "Give { to: \"p1\", tokens: 5 }");
  EXPECT_EQ(debug_text(Change(change::Begin{})), "Begin");
  EXPECT_EQ(debug_text(Change(change::SetName{"x"})), "SetName(\"x\")");
}

// Fixes the limit at 1,800,000 ms, which is 30 minutes. "fresh" is one millisecond short of it,
// "stuck" is exactly on it and counts as failed, and "done" has waited longest but its two
// versions are equal.
TEST(Records, FailedUpdateTest) {
  Rollout r{Offer{"2.0", "", {}, 1}, 0, false};
  const std::int64_t now = 10'000'000;
  std::vector<UpdatingMember> ms = {
      {"fresh", "1.0", "2.0", now - 1'799'999},
      {"done", "2.0", "2.0", now - 5'000'000},
      {"stuck", "1.0", "2.0", now - 1'800'000},
  };
  EXPECT_EQ(find_failed_update(r, now, ms), "stuck");
  // A stopped rollout reports no failure, even though "stuck" is still in the list.
  r.stopped = true;
  EXPECT_FALSE(find_failed_update(r, now, ms));
}

TEST(Change, WriteReadForms) {
  // Variants without data are written as a plain string, the others as an object with one key. An
  // absent optional is written as null rather than left out. An approved change holds another
  // change, and the last case nests two of them to check that reading recurses.
  struct Case {
    Change c;
    std::string text;
  } cases[] = {
      {change::Begin{}, R"("Begin")"},
      {change::StopUpdate{}, R"("StopUpdate")"},
      {change::Give{"p1", 5}, R"({"Give":{"to":"p1","tokens":5}})"},
      {change::SetProbation{"m", -5}, R"({"SetProbation":{"id":"m","until_ms":-5}})"},
      {change::SetGroup{"g", std::nullopt}, R"({"SetGroup":{"name":"g","group":null}})"},
      {change::SetApiNetwork{}, R"({"SetApiNetwork":null})"},
      {change::SetName{""}, R"({"SetName":""})"},
      {change::SetPerson{"a", Person{Role::Admin, "d", false, ""}},
       R"({"SetPerson":{"id":"a","person":{"role":"Admin","department":"d","reserve":false,"group":""}}})"},
      {make_approved(change::MeasureAll{}, "k", 7, {1, 2}),
       R"({"Approved":{"change":"MeasureAll","key":"k","until_ms":7,"signature":[1,2]}})"},
      {make_approved(make_approved(change::Begin{}, "a", 1, {}), "b", 2, {255}),
       R"({"Approved":{"change":{"Approved":{"change":"Begin","key":"a","until_ms":1,"signature":[]}},"key":"b","until_ms":2,"signature":[255]}})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(change_json(c.c), c.text);
    auto back = parse_change(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.c) << c.text;
  }
  // These texts are read but never written by the code: null for a variant without data, a missing
  // `group` standing for null, a list in place of named fields, and fields in any order with
  // unknown ones skipped.
  EXPECT_EQ(*parse_change(R"({"MeasureAll":null})"), Change(change::MeasureAll{}));
  EXPECT_EQ(*parse_change(R"({"SetGroup":{"name":"g"}})"),
            Change(change::SetGroup{"g", std::nullopt}));
  EXPECT_EQ(*parse_change(R"({"Give":["p",1]})"), Change(change::Give{"p", 1}));
  EXPECT_EQ(*parse_change(R"({"RevokeKey":["k"]})"), Change(change::RevokeKey{"k"}));
  EXPECT_EQ(*parse_change(R"({"Give":{"tokens":1,"note":{"x":[]},"to":"p"}})"),
            Change(change::Give{"p", 1}));
}

TEST(Change, Refusals) {
  // The variant list that ends the message for an unknown name. Its order is compared too, so a
  // new variant has to be added here in the same place.
  const std::string all =
      "one of `SetPerson`, `RemoveMember`, `SetName`, `SetRelays`, `SetAnchors`, `SetProbation`, "
      "`Begin`, "
      "`SetPolicy`, `Give`, `SetGroup`, `AddKey`, `RevokeKey`, `SetApiNetwork`, `OfferUpdate`, "
      "`StopUpdate`, "
      "`UpdateFailed`, `MeasureAll`, `AddApprover`, `RemoveApprover`, `SetMethods`, `Approved`";
  // The object form takes exactly one key: an empty object and one with a second change both end
  // in "expected value". Names are matched with their case, so `setname` is unknown. A variant
  // that carries data cannot be given as a bare string.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"Begin":0})", "invalid type: integer `0`, expected unit"},
      {R"({"Begin":{}})", "invalid type: map, expected unit"},
      {R"("SetName")", "invalid type: unit variant, expected newtype variant"},
      {R"("Give")", "invalid type: unit variant, expected struct variant"},
      {R"({"setname":"x"})", "unknown variant `setname`, expected " + all},
      {R"({"Give":["p"]})",
       "invalid length 1, expected struct variant Change::Give with 2 elements"},
      {R"({"RevokeKey":[]})",
       "invalid length 0, expected struct variant Change::RevokeKey with 1 element"},
      {R"({"SetGroup":["g"]})",
       "invalid length 1, expected struct variant Change::SetGroup with 2 elements"},
      {R"({"Give":{"to":"p","tokens":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Give":{"to":"p","to":"q","tokens":1}})", "duplicate field `to`"},
      {R"({"Approved":{"change":"Begin","key":"k","until_ms":1}})", "missing field `signature`"},
      {R"({"Approved":{"change":"Begin","key":"k","until_ms":1,"signature":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"Give":{"to":"p","tokens":1},"Begin":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(5)", "expected value"},
  };
  for (auto& c : cases) {
    auto r = parse_change(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(bare(r.error().message), c.error) << c.text;
  }
}

TEST(Command, WriteReadForms) {
  command::Signed s;
  s.by = "ab";
  // The body is written as a list of byte values and not as nested JSON: the three characters [0]
  // become 91,48,93.
  s.body = {'[', '0', ']'};
  // Fills all 64 bytes of the signature with 7; the expected text is built to match.
  s.signature.assign(64, 7);
  struct Case {
    Command c;
    std::string text;
  } cases[] = {
      {command::SetName{""}, R"({"SetName":""})"},
      {command::SetRelays{}, R"({"SetRelays":[]})"},
      {command::AddMember{"id", {1, 255}}, R"({"AddMember":{"id":"id","token":[1,255]}})"},
      {command::RemoveMember{"id", {"r"}},
       R"({"RemoveMember":{"id":"id","revocation_ids":["r"]}})"},
      {command::SetPlan{{0, 9}}, R"({"SetPlan":[0,9]})"},
      {Command(s), R"({"Signed":{"by":"ab","body":[91,48,93],"signature":[)" +
                       [] {
                         std::string sig;
                         // Puts a comma before every number but the first, giving 64 sevens and 63
                         // commas.
                         for (int i = 0; i < 64; ++i) sig += (i ? ",7" : "7");
                         return sig;
                       }() +
                       "]}}"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(command_json(c.c), c.text);
    auto back = parse_command(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.c);
  }
  std::string entry;
  // Wraps the command in an object under the given key, appending to a string that starts out
  // empty.
  serialize_command(entry, "Normal", command::SetName{"x"});
  EXPECT_EQ(entry, R"({"Normal":{"SetName":"x"}})");
  // Fields may arrive in any order, and the unknown `comment` is ignored.
  EXPECT_EQ(*parse_command(R"({"AddMember":{"token":[1],"comment":"x","id":"i"}})"),
            Command(command::AddMember{"i", {1}}));
  EXPECT_EQ(*parse_command(R"({"RemoveMember":["i",["r"]]})"),
            Command(command::RemoveMember{"i", {"r"}}));
}

TEST(Command, Refusals) {
  // The command reader follows the same rules as the change reader, with its own names in the
  // messages. A byte has to be a whole number: 256 is out of range as a value, while 1.5 is
  // refused for its type.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"AddMember":{"id":"i"}})", "missing field `token`"},
      {R"({"AddMember":{"id":"i","id":"j","token":[]}})", "duplicate field `id`"},
      {R"({"RemoveMember":["i"]})",
       "invalid length 1, expected struct variant Command::RemoveMember with 2 elements"},
      {R"({"SetPlan":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"SetPlan":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"("SetName")", "invalid type: unit variant, expected newtype variant"},
      {R"("Signed")", "invalid type: unit variant, expected struct variant"},
      {R"({"Signed":5})", "invalid type: integer `5`, expected struct variant Command::Signed"},
      {R"({"Nope":1})",
       "unknown variant `Nope`, expected one of `AddMember`, `RemoveMember`, `SetName`, "
       "`SetRelays`, `SetPlan`, `Settle`, `Signed`, `Spent`, `Plan`, `Batch`"},
      {R"({"SetName":"a","SetRelays":[]})", "expected value"},
  };
  for (auto& c : cases) {
    auto r = parse_command(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(bare(r.error().message), c.error) << c.text;
  }
  // 255 is the largest byte value, so this marks the accepted side of the limit that 256 crosses
  // above.
  EXPECT_TRUE(parse_command(R"({"SetPlan":[255]})"));
}
