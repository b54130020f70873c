// The queue of changes that wait for a key app, and which changes may go without one.
#include <gtest/gtest.h>

#include "lone_people.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/approval_queue.hpp"
#include "tavrin/service/people/people_change.hpp"

using namespace tavrin;
using namespace tavrin::service::people;
namespace cs = tavrin::consensus::state;

namespace {

cs::Change give(std::uint64_t tokens) { return cs::change::Give{"p", tokens}; }

}  // namespace

TEST(ApprovalQueue, WaitsOnceKeepsTenMinutesAndHoldsFifty) {
  ApprovalQueue queue;
  const std::int64_t t = 1'700'000'000'000;
  EXPECT_EQ(queue.add(give(1), "desk", t), ApprovalQueue::Queued::added);
  EXPECT_EQ(queue.add(give(1), "laptop", t + 5), ApprovalQueue::Queued::already_waiting);
  auto waiting = queue.list(t);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].asker, "desk");
  EXPECT_EQ(waiting[0].queued_ms, t);
  EXPECT_EQ(waiting[0].id.size(), 16u);
  EXPECT_EQ(waiting[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Kept 599,999 ms, forgotten after; then the same change may wait again.
  EXPECT_EQ(queue.count(t + 599'999), 1u);
  EXPECT_EQ(queue.count(t + 600'000), 0u);
  EXPECT_EQ(queue.add(give(1), "desk", t + 600'000), ApprovalQueue::Queued::added);
  // Fifty wait at most; a change that waits already is still told it waits.
  for (std::uint64_t i = 2; i <= 50; ++i)
    ASSERT_EQ(queue.add(give(i), "desk", t + 600'000), ApprovalQueue::Queued::added);
  EXPECT_EQ(queue.add(give(51), "desk", t + 600'000), ApprovalQueue::Queued::full);
  EXPECT_EQ(queue.add(give(7), "desk", t + 600'000), ApprovalQueue::Queued::already_waiting);
  // Removing one by id makes room; an unknown id or one removed before is not there.
  const std::string id = queue.list(t + 600'000)[6].id;
  auto found = queue.find(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->change, give(7));
  EXPECT_TRUE(queue.remove(id));
  EXPECT_FALSE(queue.remove(id));
  EXPECT_FALSE(queue.find(id));
  EXPECT_FALSE(queue.remove("0000000000000000"));
  EXPECT_EQ(queue.add(give(51), "desk", t + 600'000), ApprovalQueue::Queued::added);
  // A clock set far back or forward does not overflow.
  EXPECT_EQ(queue.count(std::numeric_limits<std::int64_t>::min()), 50u);
  EXPECT_EQ(queue.count(std::numeric_limits<std::int64_t>::max()), 0u);
}

// An approval of a change that waited ten minutes but was not forgotten yet is still checked:
// finding and removing forget nothing, only adding and listing do.
TEST(ApprovalQueue, FindingAndRemovingForgetNothing) {
  ApprovalQueue queue;
  const std::int64_t t = 1'700'000'000'000;
  ASSERT_EQ(queue.add(give(1), "desk", t), ApprovalQueue::Queued::added);
  ASSERT_EQ(queue.add(give(2), "desk", t + 1), ApprovalQueue::Queued::added);
  const auto waiting = queue.list(t);
  EXPECT_EQ(queue.count(t + 700'000), 0u);
  EXPECT_TRUE(queue.find(waiting[0].id));
  EXPECT_TRUE(queue.remove(waiting[0].id));
  EXPECT_TRUE(queue.find(waiting[1].id));
  EXPECT_TRUE(queue.list(t + 700'000).empty());
  EXPECT_FALSE(queue.find(waiting[1].id));
}

TEST(ApprovalQueue, ThePeopleAnswerWithTheSentences) {
  const auto key = network::NodeKey::generate();
  DeviceTable devices{"devices"};
  auto people = lone::concern(lone::handles(key, devices));
  auto& waiting = people->waiting();
  EXPECT_EQ(queue_for_approval(waiting, give(1), "desk").message, kWaitingForKey);
  EXPECT_EQ(queue_for_approval(waiting, give(1), "desk").message, kWaitingForKey);
  for (std::uint64_t i = 2; i <= 50; ++i)
    ASSERT_EQ(queue_for_approval(waiting, give(i), "desk").message, kWaitingForKey);
  EXPECT_EQ(queue_for_approval(waiting, give(51), "desk").message, kTooManyWaiting);
  EXPECT_EQ(waiting.count(tavrin::service::log::now_unix_ms()), 50u);
  // The parts reach the same queue, and a device the table does not know is "this computer".
  EXPECT_EQ(people->parts().waiting.get(), &waiting);
  EXPECT_EQ(own_device_name(people->parts()), "this computer");
  devices.with([&](auto& d) { d[key.id()].name = "desk"; });
  EXPECT_EQ(own_device_name(people->parts()), "desk");
}

TEST(ApprovalQueue, WhichChangesGoWithoutAKeyApp) {
  const std::int64_t now = 86'400'000ll * 20'000 + 5'000;
  const std::string admin(64, 'a');
  cs::Agreed none;
  none.people[admin] = cs::Person{cs::Role::Admin, "", false, ""};
  cs::Agreed lock_on = none;
  lock_on.approvers["k"] = cs::Approver{"app", 1};
  lock_on.everyday_day = cs::day_of(now);
  lock_on.everyday_given = 4'950;
  cs::Agreed lock_off = lock_on;
  lock_off.methods.system_lock = false;
  const cs::Change keeps_role =
      cs::change::SetPerson{admin, cs::Person{cs::Role::Admin, "ops", false, ""}};
  const cs::Change demotes =
      cs::change::SetPerson{admin, cs::Person{cs::Role::User, "", false, ""}};
  const cs::Change policy = cs::change::SetPolicy{cs::Policy{}};
  struct Case {
    const char* what;
    const cs::Agreed& state;
    cs::Change change;
    bool goes;
  };
  const Case cases[] = {
      {"no key app: anything", none, policy, true},
      {"no key app: a large gift", none, give(1'000'000), true},
      {"lock on: a gift over today's allowance", lock_on, give(100), false},
      {"lock on: a gift within it", lock_on, give(50), true},
      {"lock on: a person keeps the role", lock_on, keeps_role, true},
      {"lock on: a person changes role", lock_on, demotes, false},
      {"lock on: a policy", lock_on, policy, false},
      {"lock off: a person keeps the role", lock_off, keeps_role, false},
      {"lock off: a small gift", lock_off, give(1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(goes_without_key(c.state, c.change, now, std::nullopt), c.goes) << c.what;
}
