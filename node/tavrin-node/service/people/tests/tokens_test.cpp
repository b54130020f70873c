// Tokens left to a person and in the reserve, from small agreed states.
#include "tavrin/service/people/tokens.hpp"

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"

namespace tavrin::service::people {
namespace {

using namespace fixture;
using consensus::state::Account;
using consensus::state::Earned;
using consensus::state::Policy;

// Checks what a person may still spend and what the reserve holds, by writing policy, accounts and
// earnings straight into a cluster's state and asking for the result. Amounts are in thousandths
// of a token, and tokens_shown turns them into whole tokens. The day and time are fixed, so an
// account's day can be set to match today or yesterday.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kToday = 20'000;
// Lies 1,234 ms into day 20,000, so dividing by kDay gives kToday again.
constexpr std::int64_t kNow = kToday * kDay + 1234;

struct Tokens : ::testing::Test {
  // Must stay declared before the two devices: members are initialised in declaration order, and
  // both devices join this cluster.
  Cluster c;
  Device admin = c.join(kAdminRights);
  Device user = c.join(kUserRights);

  std::optional<std::uint64_t> left(const Device& d) {
    // An empty result means no limit, which is different from 0, nothing left.
    return tokens_left_milli(c.state, d.id, kNow, c.id());
  }
};

TEST_F(Tokens, NoPolicyOrAnAdministratorCountsNoLimit) {
  EXPECT_EQ(left(user), std::nullopt);
  // No limit is shown as -1, so it cannot be mistaken for a count of tokens.
  EXPECT_EQ(tokens_shown(left(user)), -1);
  for (bool earn : {false, true}) {
    c.state.policy = Policy{.earn = earn, .daily = 10};
    EXPECT_EQ(left(admin), std::nullopt) << earn;
    EXPECT_TRUE(left(user).has_value()) << earn;
  }
  // Without the cluster key the administrator's token is not read: a limit applies.
  c.state.policy = Policy{.earn = false, .daily = 10};
  EXPECT_EQ(tokens_left_milli(c.state, admin.id, kNow, std::nullopt), 10'000u);
}

// Two parts are added, each stopping at 0 by itself: the allowance less today's spending, and
// given less beyond. For the row last used yesterday, the 99,000 no longer counts: 100,000 +
// (5,000 - 1,500) = 103,500. With given 1 and beyond 2, the missing 1 does not eat into the
// allowance.
TEST_F(Tokens, DailyAllowance) {
  c.state.policy = Policy{.earn = false, .daily = 100, .departments = {{"lab", 7}}};
  struct Case {
    const char* what;
    std::string department;
    Account account;
    std::uint64_t left;
  } cases[] = {
      {"no account: the whole allowance", "", {}, 100'000},
      {"last used yesterday: whole allowance plus given less beyond",
       "",
       {.spent_milli = 9,
        .given_milli = 5'000,
        .day = kToday - 1,
        .spent_today_milli = 99'000,
        .beyond_milli = 1'500},
       103'500},
      {"used today", "", {.day = kToday, .spent_today_milli = 40'001}, 59'999},
      {"spent beyond today's allowance", "", {.day = kToday, .spent_today_milli = 150'000}, 0},
      {"more spent beyond than given",
       "",
       {.given_milli = 1, .day = kToday, .beyond_milli = 2},
       100'000},
      {"the department's allowance", "lab", {.day = kToday, .spent_today_milli = 2'000}, 5'000},
      {"a department without an entry takes the daily figure", "ops", {}, 100'000},
  };
  for (const auto& k : cases) {
    // Person and account are replaced whole, so nothing carries over from the row before.
    c.state.people[user.id] = Person{.department = k.department};
    c.state.accounts[user.id] = k.account;
    EXPECT_EQ(left(user), k.left) << k.what;
  }
}

// Here the sum is floored once, at the end: the earned share plus given, less spent. With a 10%
// reserve, 10,000 earned leaves 9,000, and 9,000 + 500 - 1,000 = 8,500.
TEST_F(Tokens, EarnedShare) {
  c.state.ledger.earned[user.id] = Earned{.tokens_milli = 10'000};
  struct Case {
    const char* what;
    std::uint8_t reserve_percent;
    Account account;
    std::uint64_t left;
  } cases[] = {
      {"share after a 10% reserve", 10, {.spent_milli = 1'000, .given_milli = 500}, 8'500},
      {"all to the reserve: given less spent", 100, {.spent_milli = 200, .given_milli = 700}, 500},
      {"all to the reserve, spent more than given",
       100,
       {.spent_milli = 800, .given_milli = 700},
       0},
      {"a percent above 100 leaves no share", 150, {.given_milli = 3}, 3},
      {"spent more than everything", 0, {.spent_milli = 20'000}, 0},
  };
  for (const auto& k : cases) {
    c.state.policy = Policy{.earn = true, .reserve_percent = k.reserve_percent};
    c.state.accounts[user.id] = k.account;
    EXPECT_EQ(left(user), k.left) << k.what;
  }
  // An id that is not a member is counted all the same.
  const std::string stranger = Cluster::device().id;
  // The stranger has earned nothing, so only the given amount counts.
  c.state.accounts[stranger] = Account{.given_milli = 2'999};
  EXPECT_EQ(tokens_left_milli(c.state, stranger, kNow, c.id()), 2'999u);
  // Part of a token is cut off, not rounded up: 2,999 shows as 2.
  EXPECT_EQ(tokens_shown(2'999u), 2);
}

TEST_F(Tokens, ReserveLeft) {
  EXPECT_EQ(reserve_tokens_left(c.state), 0u);
  c.state.ledger.earned[admin.id] = Earned{.tokens_milli = 10'000};
  c.state.ledger.earned[user.id] = Earned{.tokens_milli = 50'000};
  c.state.people[admin.id] = Person{.role = consensus::state::Role::Admin, .reserve = true};
  // No policy: only the devices whose person gives to the reserve count.
  EXPECT_EQ(reserve_tokens_left(c.state), 10'000u);
  c.state.policy = Policy{.earn = true, .reserve_percent = 20};
  // The administrator's person gives everything, 10,000, whatever the percent; the user gives 20%
  // of 50,000, another 10,000.
  EXPECT_EQ(reserve_tokens_left(c.state), 20'000u);
  c.state.policy->reserve_percent = 250;  // capped at 100
  EXPECT_EQ(reserve_tokens_left(c.state), 60'000u);
  c.state.policy->reserve_percent = 20;
  c.state.accounts[user.id] = Account{.spent_milli = 4'000};
  c.state.accounts[admin.id] = Account{.spent_milli = 1'000};
  c.state.reserve_spent_milli = 2'000;
  // Both accounts' spending and the reserve's own come off the 20,000: 20,000 - 4,000 - 1,000 -
  // 2,000 = 13,000.
  EXPECT_EQ(reserve_tokens_left(c.state), 13'000u);
  c.state.reserve_spent_milli = 100'000;
  // Spending above the reserve's income gives 0; an unsigned result would otherwise wrap to a huge
  // number.
  EXPECT_EQ(reserve_tokens_left(c.state), 0u);
}

}  // namespace
}  // namespace tavrin::service::people
