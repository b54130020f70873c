// The admission checks of a question over a small agreed state: keys, groups, tokens and the
// reserve.
#include "tavrin/service/ask/admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin::service::ask {
namespace {

namespace cs = consensus::state;

// Runs a table of questions through admit_question and compares either the exact refusal text or
// the payer, token allowance and reserve flag it returns. The cases start from a fresh fixture(),
// altered by their own change, so none sees another's state. A second test checks key_tokens_left
// directly and the clamp of a very large allowance. Days and key ends are computed from kNow, so
// the results do not depend on the clock.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The SHA-256 of the key texts, in lower-case hexadecimal.
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHelloHash =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kTestHash =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// An administrator, a developer and a user in group "g" (which may ask "Llama-3"); the user's
// key "abc", a system key "hello" named "bot" for "Llama-3" with 100 tokens a day of which 40
// are used today, and a key "test" of a member who was removed. A daily policy of 10 tokens and
// a reserve of 50 tokens.
cs::Agreed fixture() {
  cs::Agreed s;
  for (const char* id : {"admin", "dev", "user"}) s.members[id] = {};
  // People and members are separate tables, and a right needs both: "stranger" has the Admin role
  // here but is missing from members, so the reserve is refused to it.
  s.people["admin"] = cs::Person{cs::Role::Admin, "", false, ""};
  s.people["dev"] = cs::Person{cs::Role::Developer, "", false, ""};
  s.people["user"] = cs::Person{cs::Role::User, "", false, "g"};
  s.people["stranger"] = cs::Person{cs::Role::Admin, "", false, ""};  // not a member
  // The spelling matters to two cases: a group's list accepts "LLAMA-3", while the list of the
  // system key below refuses "llama-3".
  s.groups["g"].models = {"Llama-3"};
  s.keys["key_user"] = cs::ApiKey{.owner = "user", .name = "mine", .hash = kAbcHash};
  // Questions with this key are charged to "key:key_sys", not to its owner, and run on the reserve
  // even though the ask itself does not request it.
  s.keys["key_sys"] = cs::ApiKey{.owner = "admin",
                                 .name = "bot",
                                 .hash = kHelloHash,
                                 .system = true,
                                 .tokens_day = 100,
                                 .models = {"Llama-3"}};
  // The hash matches, but "removed" is in neither members nor people, so the asker gets the same
  // text as for an unknown key.
  s.keys["key_gone"] = cs::ApiKey{.owner = "removed", .name = "old", .hash = kTestHash};
  // Usage is filed by day and then by payer, with the same "key:" name that admission returns as
  // who. The 40 used of 100 leave the 60 that the trimming cases expect.
  s.usage[cs::day_of(kNow)]["key:key_sys"] = 40;
  s.policy = cs::Policy{.earn = false, .daily = 10, .reserve_percent = 50};
  // The reserve is 50 percent of what was earned: 100'000 thousandths are 100 tokens, so 50'000
  // thousandths are available. With 49'000 spent, one whole token is left and the question runs;
  // with 49'001, the remaining 999 thousandths are too few.
  s.ledger.earned["some device"].tokens_milli = 100'000;
  return s;
}

// One row of the table. When refusal is set, admitted is not looked at and stays empty.
struct AdmissionCase {
  std::string name;
  std::function<void(cs::Agreed&)> change;  // on the fixture
  AdmissionAsk ask;
  std::string refusal;  // empty: admitted as below
  Admitted admitted;
};

// Asks without a key, so the asker itself is the payer. The 0 is a request without a token limit,
// which comes back as 0 for people.
AdmissionAsk person(std::string asker, std::string model = "Llama-3", bool reserve = false) {
  return AdmissionAsk{std::move(asker), "", reserve, 0, std::move(model)};
}
// The asker is a device that no expected result names: with a valid key, the payer comes from the
// key and not from the device that sent the question.
AdmissionAsk keyed(std::string key, std::uint32_t max_tokens = 0, std::string model = "Llama-3") {
  return AdmissionAsk{"asking device", std::move(key), false, max_tokens, std::move(model)};
}
// A case needs a callable here even when it changes nothing, because calling an empty
// std::function throws.
void no_change(cs::Agreed&) {}

TEST(Admission, DecidesWhoseQuestionItIsAndWhetherItRuns) {
  const std::string unknown(kUnknownKeyText);
  // Many rows come in pairs on both sides of a limit, and a changed comparison shows up in one of
  // the two. A key ending at kNow is already refused, for example, while one ending at kNow + 1
  // still works. Keep both rows of a pair when changing a rule.
  const std::vector<AdmissionCase> cases{
      // People and their groups.
      {"a user asks a model of the group", no_change, person("user"), "", {"user", 0, false}},
      {"the group's list ignores letter case",
       no_change,
       person("user", "LLAMA-3"),
       "",
       {"user", 0, false}},
      {"a model the group does not list",
       no_change,
       person("user", "Mistral"),
       "your group may not ask Mistral: ask your administrator",
       {}},
      {"an empty group list admits every model",
       [](cs::Agreed& s) { s.groups["g"].models.clear(); },
       person("user", "Mistral"),
       "",
       {"user", 0, false}},
      {"a group that is not there admits every model",
       [](cs::Agreed& s) { s.groups.clear(); },
       person("user", "Mistral"),
       "",
       {"user", 0, false}},
      {"a device of nobody asks as itself",
       no_change,
       person("some device"),
       "",
       {"some device", 0, false}},
      // A person's key: the owner pays, and the owner's group applies.
      {"a person's key", no_change, keyed("abc", 7), "", {"user", 7, false}},
      {"a person's key for a model the owner's group does not list",
       no_change,
       keyed("abc", 0, "Mistral"),
       "your group may not ask Mistral: ask your administrator",
       {}},
      {"an unknown key", no_change, keyed("nope"), unknown, {}},
      {"a key whose owner was removed", no_change, keyed("test"), unknown, {}},
      {"a key that ends now",
       [](cs::Agreed& s) { s.keys["key_user"].ends_ms = kNow; },
       keyed("abc"),
       unknown,
       {}},
      {"a key that ends a millisecond later",
       [](cs::Agreed& s) { s.keys["key_user"].ends_ms = kNow + 1; },
       keyed("abc"),
       "",
       {"user", 0, false}},
      {"the first key of a hash counts, not a later one",
       [](cs::Agreed& s) {
         // Both keys now carry the same hash, and key_a sorts before key_user. The refusal shows
         // that the ended key_a decides, with no search for a later key that is still valid.
         s.keys["key_a"] = s.keys["key_user"];
         s.keys["key_a"].ends_ms = kNow - 1;
       },
       keyed("abc"),
       unknown,
       {}},
      // System keys: models, today's tokens, the reserve; the request trimmed to what is left.
      {"a system key trims an unlimited request",
       no_change,
       keyed("hello"),
       "",
       {"key:key_sys", 60, true}},
      {"a system key trims a larger request",
       no_change,
       keyed("hello", 500),
       "",
       {"key:key_sys", 60, true}},
      {"a system key keeps a smaller request",
       no_change,
       keyed("hello", 20),
       "",
       {"key:key_sys", 20, true}},
      {"a system key with one token left",
       [](cs::Agreed& s) { s.usage[cs::day_of(kNow)]["key:key_sys"] = 99; },
       keyed("hello"),
       "",
       {"key:key_sys", 1, true}},
      {"a system key with its day spent",
       [](cs::Agreed& s) { s.usage[cs::day_of(kNow)]["key:key_sys"] = 100; },
       keyed("hello"),
       "the key «bot» has spent its tokens for today",
       {}},
      {"yesterday's tokens do not count",
       [](cs::Agreed& s) { s.usage = {{cs::day_of(kNow) - 1, {{"key:key_sys", 500}}}}; },
       keyed("hello"),
       "",
       {"key:key_sys", 100, true}},
      {"a system key without a daily limit neither limits nor trims",
       [](cs::Agreed& s) { s.keys["key_sys"].tokens_day = 0; },
       keyed("hello", 0),
       "",
       {"key:key_sys", 0, true}},
      {"a system key's list counts letter case",
       no_change,
       keyed("hello", 0, "llama-3"),
       "the key «bot» may not ask llama-3",
       {}},
      {"a system key on a spent reserve",
       [](cs::Agreed& s) { s.reserve_spent_milli = 49'001; },
       keyed("hello"),
       std::string(kReserveSpentText),
       {}},
      {"a system key ignores the owner's group",
       [](cs::Agreed& s) { s.keys["key_sys"].owner = "user"; },
       keyed("hello"),
       "",
       {"key:key_sys", 60, true}},
      // The reserve.
      {"a developer on the reserve",
       no_change,
       person("dev", "Llama-3", true),
       "",
       {"dev", 0, true}},
      {"an administrator with one token of the reserve left",
       [](cs::Agreed& s) { s.reserve_spent_milli = 49'000; },
       person("admin", "Llama-3", true),
       "",
       {"admin", 0, true}},
      {"an administrator on a spent reserve",
       [](cs::Agreed& s) { s.reserve_spent_milli = 49'001; },
       person("admin", "Llama-3", true),
       std::string(kReserveSpentText),
       {}},
      {"a user on the reserve",
       no_change,
       person("user", "Llama-3", true),
       std::string(kReserveRightText),
       {}},
      {"an administrator's record of no member on the reserve",
       no_change,
       person("stranger", "Llama-3", true),
       std::string(kReserveRightText),
       {}},
      // A person's own tokens.
      {"a user with a token left",
       [](cs::Agreed& s) {
         // The daily limit is 10 tokens, or 10'000 thousandths, so 9'000 spent leaves exactly one
         // token. The day must be today's for the amount to count as spent today.
         s.accounts["user"] = cs::Account{.day = cs::day_of(kNow), .spent_today_milli = 9'000};
       },
       person("user"),
       "",
       {"user", 0, false}},
      {"a user at the daily limit",
       [](cs::Agreed& s) {
         // This leaves 999 thousandths, less than one whole token, which is refused even though
         // the limit itself is not reached.
         s.accounts["user"] = cs::Account{.day = cs::day_of(kNow), .spent_today_milli = 9'001};
       },
       person("user"),
       std::string(kDailyLimitText),
       {}},
      {"a user whose devices earned nothing",
       [](cs::Agreed& s) { s.policy->earn = true; },
       person("user"),
       std::string(kEarnedTokensSpentText),
       {}},
      {"an administrator counts no tokens",
       [](cs::Agreed& s) { s.policy->earn = true; },
       person("admin"),
       "",
       {"admin", 0, false}},
      // Without a policy nobody is refused for tokens or the reserve's size, only for the right.
      {"no policy: a spent person",
       [](cs::Agreed& s) {
         s.policy.reset();
         // 1'000 tokens spent, both in total and today, is far past the fixture's daily 10, so
         // only the missing policy can explain the admission.
         s.accounts["user"] = cs::Account{
             .spent_milli = 1'000'000, .day = cs::day_of(kNow), .spent_today_milli = 1'000'000};
       },
       person("user"),
       "",
       {"user", 0, false}},
      {"no policy: a spent reserve",
       [](cs::Agreed& s) {
         // The role check outlives the policy: the same request from a user is still refused in
         // the last row.
         s.policy.reset();
         s.reserve_spent_milli = 1'000'000;
       },
       person("dev", "Llama-3", true),
       "",
       {"dev", 0, true}},
      {"no policy: a system key",
       [](cs::Agreed& s) { s.policy.reset(); },
       keyed("hello"),
       "",
       {"key:key_sys", 60, true}},
      {"no policy: still no user on the reserve",
       [](cs::Agreed& s) { s.policy.reset(); },
       person("user", "Llama-3", true),
       std::string(kReserveRightText),
       {}},
  };
  for (const auto& c : cases) {
    cs::Agreed state = fixture();
    c.change(state);
    auto got = admit_question(state, c.ask, kNow, std::nullopt);
    if (!c.refusal.empty()) {
      // Stops the test before error() is read from a result that holds a value, which
      // std::expected leaves undefined. As an ASSERT it also ends the loop, so later rows are not
      // run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.refusal) << c.name;
      continue;
    }
    // Guards the reads through got below. The streamed error() is evaluated only when the
    // assertion fails, and then there is an error to read.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->who, c.admitted.who) << c.name;
    EXPECT_EQ(got->max_tokens, c.admitted.max_tokens) << c.name;
    EXPECT_EQ(got->reserve, c.admitted.reserve) << c.name;
  }
}

TEST(Admission, KeyTokensLeftAndTheLargestAllowance) {
  cs::Agreed s = fixture();
  // A copy, so raising the limit in the state further down does not change the key measured here.
  const cs::ApiKey key = s.keys["key_sys"];
  EXPECT_EQ(key_tokens_left(s, "key_sys", key, kNow).left, 60u);
  // 150 used of 100 must give 0 left; an unsigned subtraction without a check would wrap to a huge
  // allowance.
  s.usage[cs::day_of(kNow)]["key:key_sys"] = 150;  // counted beyond the limit
  const KeyTokens over = key_tokens_left(s, "key_sys", key, kNow);
  EXPECT_TRUE(over.limited);
  EXPECT_EQ(over.left, 0u);
  // A daily limit beyond 32 bits runs with the largest count a request can carry.
  s.keys["key_sys"].tokens_day = 1ull << 40;
  auto got = admit_question(s, keyed("hello"), kNow, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // 2^40 less the 150 already used is still far above 32 bits. Cutting off the upper bits would
  // give 4'294'967'146, so this exact value tells a clamp from a plain narrowing.
  EXPECT_EQ(got->max_tokens, 4'294'967'295u);
}

}  // namespace
}  // namespace tavrin::service::ask
