// "tavrin/person/1" on a running computer, asked over loopback QUIC by members with keys of their
// own: the standing, the dispatch of the questions, who gets answers at all, the admin view, and a
// change that an administrator's phone approves itself.
#include "person_fixture.hpp"

#include "tavrin/common/json_io.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/people/admin_view.hpp"
#include "tavrin/service/people/person_phone.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::people;
using namespace tavrin::service::root::person_testing;
namespace asio = boost::asio;

namespace {

// Gives the "error" text of an answer. A missing answer, a non-object and an object without
// "error" all become "(no refusal)", so a test that must tell a dropped call from an accepted one
// checks has_value() as well.
std::string error_of(const std::optional<PersonAnswer>& answer) {
  if (!answer || !answer->is_object() || !answer->contains("error")) return "(no refusal)";
  return answer->at("error").get<std::string>();
}

// Keeps the order in which the object yields its keys and does not sort them, so comparing the
// result with a list checks the order as well as the names.
std::vector<std::string> keys_of(const PersonAnswer& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// "ask\n" and the change, with the phone's own approval when `until_ms` is given.
std::string ask_question(const cs::Change& change, const network::NodeKey& phone,
                         std::optional<std::int64_t> until_ms) {
  cs::Asked asked;
  asked.change = change;
  // Without `until_ms` both the time and the signature stay unset, and the change goes out as a
  // bare request.
  if (until_ms) {
    // The signed text covers the change and the time together, so the same `until_ms` has to go
    // into the question; signing one time and sending another would leave a signature over a
    // different text.
    const auto text = cs::approval_text(change, *until_ms);
    const auto signature = phone.sign(text);
    asked.until_ms = until_ms;
    asked.signature = cs::Bytes(signature.begin(), signature.end());
  }
  // The newline is part of the prefix: "ask" without it is a different question, which the
  // administrator's test expects to be refused as unknown.
  return "ask\n" + json::to_json(asked);
}

}  // namespace

// The developer is let in fully, the stranger not at all, and the third key only halfway, so each
// of the two membership checks is met on its own. A failed CO_ASSERT ends the body early, and
// run() still stops the computer.
TEST(PersonProtocol, AMemberLearnsItsStandingAndNothingMore) {
  Computer computer;
  computer.run([&]() -> network::Task<void> {
    const auto developer = network::NodeKey::generate();
    const auto stranger = network::NodeKey::generate();
    const auto removed = network::NodeKey::generate();
    CO_ASSERT_TRUE(co_await computer.let_in(developer, cs::Role::Developer));
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = computer.client(developer, executor);
    CO_ASSERT_TRUE(endpoint != nullptr);

    // The standing: the empty question, "?" and an oversized question get the same answer,
    // keys in the order of the standing.
    auto standing = co_await person_call(*endpoint, computer.id(), "?");
    CO_ASSERT_TRUE(standing.has_value());
    // Comparing the dumped text pins the key order and the number formats too. No policy has been
    // set in this cluster, so tokens_left is -1, the value for no limit.
    EXPECT_EQ(
        standing->dump(),
        R"({"role":"developer","department":"","group":"","reserve":false,"tokens_left":-1,"earn":false,)"
        R"("policy":false,"asked_tokens":0,"asked_at_ms":0,"measure_since_ms":0})");
    EXPECT_EQ(co_await person_call(*endpoint, computer.id(), ""), standing);
    // One character past the limit is the smallest question that counts as oversized.
    EXPECT_EQ(co_await person_call(*endpoint, computer.id(), std::string(kQuestionLimit + 1, 'x')),
              standing);

    // Where a question goes: the token asks answer the token questions;
    // every other question goes to the administrator's check first.
    struct Case {
      std::string question;
      bool token_question;
    };
    // The trailing newline decides the road: "more\n" is a token question, while "more" falls
    // through to the administrator's check, which a developer fails.
    for (const auto& c : std::vector<Case>{{"more\n", true},
                                           {"dismiss\n", true},
                                           {"more", false},
                                           {"dismiss", false},
                                           {"??", false},
                                           {"view", false}}) {
      auto answer = co_await person_call(*endpoint, computer.id(), c.question);
      // Needed beside the next check: error_of() turns a missing answer into "(no refusal)", which
      // would pass for a token question.
      EXPECT_TRUE(answer.has_value()) << c.question;
      // Both sides are booleans. For "more\n" the error must differ from kOnlyAdminPhone, for
      // "view" it must equal it; what a token question does answer is left open here.
      EXPECT_EQ(error_of(answer) == kOnlyAdminPhone, !c.token_question)
          << c.question << ": " << error_of(answer);
    }

    // A non-administrator gets no view; its standing comes alone.
    auto both = co_await ask_standing_and_view(*endpoint, computer.id());
    CO_ASSERT_TRUE(both.told.has_value());
    EXPECT_EQ(both.told->role, "developer");
    EXPECT_FALSE(both.view.has_value());

    // A device outside the member set is turned away with 403.
    auto outside = computer.client(stranger, executor);
    // Carries the id without an address; the loopback address comes from the address book that
    // client() filled.
    network::NodeAddr computer_addr{computer.id(), {}, {}};
    auto connection =
        co_await outside->connect(std::move(computer_addr), std::string(network::kAlpnPerson));
    // The connect may succeed before the refusal arrives, or fail outright. The close code can be
    // read in the first case alone, so the call below checks the outcome for both.
    if (connection) {
      co_await connection->wait_closed();
      CO_ASSERT_TRUE(connection->close_info().has_value());
      EXPECT_EQ(connection->close_info()->code, network::kCloseNotMember);
    }
    EXPECT_FALSE(co_await person_call(*outside, computer.id(), "?"));

    // In the live member set but not in the cluster's members: no answers.
    computer.service().peers.members->add(removed.id());
    // let_in() adds a key to the live set and then writes it to the cluster log; here just the
    // first step was done, so the log does not know this key.
    auto gone = computer.client(removed, executor);
    EXPECT_FALSE(co_await person_call(*gone, computer.id(), "?"));

    endpoint->close();
    outside->close();
    gone->close();
  });
}

// The steps build on each other: no key app, then one enrolled, then phone approvals switched on.
// The same rename is asked at each stage, so moving a step changes the answer that the others
// expect.
TEST(PersonProtocol, AnAdministratorsPhoneSeesTheViewAndApprovesAnEverydayChange) {
  Computer computer;
  computer.run([&]() -> network::Task<void> {
    const auto phone = network::NodeKey::generate();
    const auto user = network::NodeKey::generate();
    CO_ASSERT_TRUE(co_await computer.let_in(phone, cs::Role::Admin));
    // Without a role let_in() writes no person: this key is a member with no entry in `people`,
    // which the role check and the last check of this test rely on.
    CO_ASSERT_TRUE(co_await computer.let_in(user, std::nullopt));
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = computer.client(phone, executor);
    CO_ASSERT_TRUE(endpoint != nullptr);
    auto ask = [&](std::string question) {
      return person_call(*endpoint, computer.id(), std::move(question));
    };

    // The view: its keys in ascending order, what it counts, everyone without a limit.
    auto both = co_await ask_standing_and_view(*endpoint, computer.id());
    CO_ASSERT_TRUE(both.told.has_value() && both.view.has_value());
    EXPECT_EQ(both.told->role, "admin");
    EXPECT_EQ(both.told->tokens_left, -1);
    const auto& view = *both.view;
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{
                                 "apiKeyList", "apiKeys", "apiNetwork", "auditEntries", "groups",
                                 "keys", "members", "methods", "people", "policy", "requests",
                                 "reserveTokens", "update", "usedToday", "waiting"}));
    // The computer itself, the phone and the user.
    EXPECT_EQ(view["members"], 3);
    EXPECT_EQ(view["auditEntries"], computer.agreed().audit.size());
    EXPECT_TRUE(view["policy"].is_null());
    EXPECT_TRUE(view["apiNetwork"].is_null());
    EXPECT_TRUE(view["update"].is_null());
    // Nothing has set the methods yet, so these are the defaults, with phone approvals off.
    EXPECT_EQ(view["methods"].dump(), R"({"phone":false,"systemLock":true,"tokensADay":5000})");
    CO_ASSERT_EQ(view["people"].size(), 3u);
    for (const auto& p : view["people"]) {
      EXPECT_EQ(keys_of(p), (std::vector<std::string>{"department", "group", "id", "reserve",
                                                      "role", "tokensLeft"}));
      EXPECT_EQ(p["tokensLeft"], -1);
      // The member without a person entry is still listed, as "user"; the computer and the phone
      // are administrators.
      EXPECT_EQ(p["role"], p["id"] == user.id().text() ? "user" : "admin") << p.dump();
    }

    // Questions that are not ones, and changes a phone may not ask for.
    const cs::Change rename = cs::change::SetName{"Cabin"};
    const std::int64_t until = now_unix_ms() + 60'000;
    // A change that is already an approval, to be nested in a question. It is sent without
    // `until_ms`, so the phone adds no approval of its own around it.
    const cs::Change approval =
        cs::make_approved(rename, phone.id().text(), until, cs::Bytes(64, 0));
    struct Case {
      std::string question, error;
    };
    // The third body is valid JSON but names no change. The last case is a well-formed, signed
    // rename refused because no key app exists, so this table has to run before the enrolment
    // below.
    for (const auto& c : std::vector<Case>{
             {"??", std::string(kNoSuchQuestion)},
             {"ask\n", std::string(kNoSuchQuestion)},
             {"ask\n{\"until_ms\":1}", std::string(kNoSuchQuestion)},
             {"ask", std::string(kNoSuchQuestion)},
             {ask_question(approval, phone, std::nullopt), std::string(kChangeNotApproval)},
             {ask_question(rename, phone, until), std::string(kNoKeyEnrolled)}})
      EXPECT_EQ(error_of(co_await ask(c.question)), c.error) << c.question;

    // A key app enrolled, phone approvals still off: the signed change is not written.
    const auto key_app = network::NodeKey::generate();
    // Held in a named variable, as in let_in(), to keep a braced temporary out of the co_await
    // expression. The first key app is enrolled by the computer's own change, with no approval
    // around it.
    cs::Change enrol = cs::change::AddApprover{key_app.id().text(), "desk key"};
    CO_ASSERT_TRUE(!(co_await computer.change(std::move(enrol))));
    auto held = co_await ask(ask_question(rename, phone, until));
    CO_ASSERT_TRUE(held.has_value());
    // Pins just the absence of "ok", not the wording of the answer; the name, still the one given
    // by start(), shows that nothing was written.
    EXPECT_FALSE(held->contains("ok")) << held->dump();
    EXPECT_EQ(computer.agreed().name, "Home");

    // Phone approvals on (approved by the key app): the same signed change is written once, as
    // approved by the phone.
    cs::Methods methods;
    // SetMethods carries the whole set of methods, so the other fields go along at their defaults.
    methods.phone = true;
    const cs::Change phone_on = cs::change::SetMethods{methods};
    const std::int64_t key_until = now_unix_ms() + 60'000;
    // The signer, the change and the time used here must be the same three that make_approved()
    // gets below.
    const auto key_signature = key_app.sign(cs::approval_text(phone_on, key_until));
    cs::Change approved_on =
        cs::make_approved(phone_on, key_app.id().text(), key_until,
                          cs::Bytes(key_signature.begin(), key_signature.end()));
    CO_ASSERT_TRUE(!(co_await computer.change(std::move(approved_on))));
    auto written = co_await ask(ask_question(rename, phone, until));
    CO_ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->dump(), R"({"ok":true})");
    // One copy of the state, so the name and the audit entries are read from the same moment.
    const auto state = computer.agreed();
    EXPECT_EQ(state.name, "Cabin");
    const std::string what = service::log::describe_change(rename);
    // Exactly one entry with this description shows that the two earlier attempts at the rename
    // left no trace in the audit.
    EXPECT_EQ(std::count_if(state.audit.begin(), state.audit.end(),
                            [&](const auto& e) { return e.what == what; }),
              1);
    EXPECT_TRUE(state.audit.back().by.ends_with(phone.id().text())) << state.audit.back().by;

    // A change beyond the phone's everyday ones is not written either.
    cs::Person promoted;
    promoted.role = cs::Role::Admin;
    const cs::Change promote = cs::change::SetPerson{user.id().text(), promoted};
    auto promotion = co_await ask(ask_question(promote, phone, now_unix_ms() + 60'000));
    CO_ASSERT_TRUE(promotion.has_value());
    EXPECT_FALSE(promotion->contains("ok")) << promotion->dump();
    // The user never had a person entry, so a count of zero shows that the promotion created none.
    EXPECT_EQ(computer.agreed().people.count(user.id().text()), 0u);

    endpoint->close();
  });
}

// The handler is built with a null consensus and, at first, an empty source, so the text has to be
// made without using either.
TEST(PersonProtocol, TheHandlersDebugTextNamesItsParts) {
  EXPECT_EQ(PersonHandler(nullptr, std::nullopt, {}).debug(),
            "PersonHandler { consensus: None, cluster: None, shared: None }");
  ClusterId cluster;
  // The text shows the first five bytes in hex: 0xab and four zero bytes give ab00000000.
  cluster.bytes[0] = 0xab;
  // This source yields no parts, yet it is named: the text tells whether a source was given, not
  // what it returns.
  EXPECT_EQ(PersonHandler(nullptr, cluster, [] { return std::optional<PeopleParts>(); }).debug(),
            "PersonHandler { consensus: None, cluster: Some(ClusterId(ab00000000)), shared: "
            "PeopleSource }");
}

// Runs on a state filled in by hand, with no computer or log; time, open requests and the waiting
// count are passed as arguments, so the results do not depend on the clock.
TEST(AdminView, CountsWhatTheStateHolds) {
  cs::Agreed state;
  // Five milliseconds into day 3, counting days of 86,400,000 ms from zero, so usage[3] is today
  // and usage[2] is yesterday.
  const std::int64_t now = 3 * 86'400'000LL + 5;
  state.members["aa"] = {};
  state.people["aa"].role = cs::Role::User;
  state.people["aa"].department = "lab";
  cs::Policy policy;
  policy.daily = 100;
  policy.departments["lab"] = 7;
  policy.reserve_percent = 10;
  state.policy = policy;
  cs::ApiNetwork network;
  network.gateways = {"g1", "g2"};
  network.allowed = {"10.0.0.0/8"};
  state.api_network = network;
  cs::ApiKey key;
  key.name = "ci";
  key.tokens_day = 50;
  state.keys["k1"] = key;
  // Usage is kept by day and then by spender: an API key's id has the prefix "key:", a member's id
  // stands bare. Yesterday's 99 must not show up in today's figures.
  state.usage[3] = {{"key:k1", 12}, {"aa", 4}};
  state.usage[2] = {{"key:k1", 99}};
  state.groups["gpu"] = {};
  const std::vector<service::people::Request> open{{"aa", 40, "more please", now - 10}};

  const auto view = service::people::build_admin_view(state, now, std::nullopt, open, 2);
  // Gateways are given as a count, the allowed ranges as the list itself.
  EXPECT_EQ(view["apiNetwork"].dump(), R"({"allowed":["10.0.0.0/8"],"gateways":2,"http":false})");
  EXPECT_EQ(view["policy"].dump(),
            R"({"daily":100,"departments":{"lab":7},"earn":false,"reservePercent":10})");
  // The 12 is found under "key:k1" in today's usage, while the id is shown without the prefix.
  EXPECT_EQ(view["apiKeyList"].dump(),
            R"([{"id":"k1","name":"ci","system":false,"tokensDay":50,"usedToday":12}])");
  EXPECT_EQ(view["usedToday"].dump(), R"({"aa":4,"key:k1":12})");
  EXPECT_EQ(view["people"][0]["tokensLeft"],
            7);  // the department's daily allowance, nothing spent today
  // The request was made at 259,199,995 ms, 5 ms before day 3 began, and is still listed: open
  // requests are not cut off at the day's start.
  EXPECT_EQ(view["requests"].dump(), R"([{"at_ms":)" + std::to_string(now - 10) +
                                         R"(,"member":"aa","reason":"more please","tokens":40}])");
  EXPECT_EQ(view["groups"].dump(), R"(["gpu"])");
  EXPECT_EQ(view["waiting"], 2);
  // A new day with nothing counted yet.
  EXPECT_EQ(
      service::people::build_admin_view(state, 4 * 86'400'000LL, std::nullopt, {}, 0)["usedToday"]
          .dump(),
      "{}");
}
