// An administrator's change on a computer alone in its cluster: the road through
// rights, validity, the key app's queue, presence and clock; setting people, the cluster's name and
// relays, and the refusals of removing members.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "lone_people.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/cluster_settings.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/remove_member.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin;
using namespace tavrin::service::people;
namespace cs = tavrin::consensus::state;
namespace fs = std::filesystem;
using tavrin::service::people::Refusal;
using tavrin::service::people::RefusalKind;

namespace {

void confirm_presence(const fs::path& data, std::int64_t at_s) {
  std::ofstream(data / "presence") << at_s << "\n";
}

cs::SigningKey signing_key_of(const membership::ClusterKey& key) {
  cs::SigningKey k;
  std::ranges::copy(key.signing_key(), k.secret.begin());
  k.public_key.bytes = key.id().bytes;
  return k;
}

v1::NodeId node_id(std::span<const std::uint8_t> bytes) {
  v1::NodeId id;
  id.ed25519_public_key.assign(bytes.begin(), bytes.end());
  return id;
}

std::string text_of(const std::optional<std::string>& s) { return s.value_or("(none)"); }
std::string text_of(const std::optional<Error>& e) { return e ? e->message : "(none)"; }

// g++ 12 may destroy a temporary of a co_await expression twice: every call below builds its task
// in a statement of its own, and the await names only that task.
#define AWAIT(var, call)  \
  auto var##_task = call; \
  auto var = co_await std::move(var##_task)

}  // namespace

TEST(PeopleChange, AnAdministratorsChangeTakesItsRoad) {
  test_support::run_async([]() -> network::Task<void> {
    namespace slog = tavrin::service::log;
    lone::Computer home;
    auto state = [&] { return home.agreed(); };
    auto& cluster_log = *home.log;
    const std::string me = home.me();
    const Refusal kNone{"(none)", RefusalKind::internal};
    const auto now_s = [] { return slog::now_unix_ms() / 1000; };
    // Tasks built outside any co_await.
    auto people = [&](cs::Change c) { return run_people_change(home.parts(), std::move(c)); };
    auto submit = [&](cs::Change c) { return cluster_log.submit_change(std::move(c)); };
    auto write = [&](cs::Command c) { return cluster_log.write(std::move(c)); };
    auto settings = [&](std::string name, std::string add, std::string remove) {
      return update_cluster(home.parts(), v1::UpdateClusterRequest{std::move(name), std::move(add),
                                                                   std::move(remove)});
    };
    v1::SetPersonRequest person;
    auto set = [&](std::string role, std::string department, std::string group) {
      person.role = std::move(role);
      person.department = std::move(department);
      person.group = std::move(group);
      return set_person(home.parts(), person);
    };
    auto remove = [&](std::vector<std::uint8_t> bytes) {
      v1::RemoveMemberRequest removal;
      removal.member = node_id(bytes);
      return remove_member(home.parts(), std::move(removal));
    };
    // Waits until the applied state shows what a write asked for.
    auto applied = [&](std::function<bool(const cs::Agreed&)> shows) -> network::Task<bool> {
      for (int i = 0; i < 200; ++i) {
        if (shows(state())) co_return true;
        co_await network::sleep_for(std::chrono::milliseconds(50));
      }
      co_return false;
    };

    // No key app: the presence check (when asked for), then the log.
    {
      AWAIT(a, people(cs::change::SetName{"Lab"}));
      EXPECT_EQ(text_of(a), slog::kPresenceRefusal);
      AWAIT(b, run_update_change(home.parts(), cs::change::SetName{"Lab"}));
      EXPECT_EQ(text_of(b), "(none)");
      EXPECT_EQ(state().name, "Lab");
      confirm_presence(home.data.path, now_s());
      AWAIT(c, people(cs::change::MeasureAll{}));
      EXPECT_EQ(text_of(c), "(none)");
    }

    // People: the request is read here, the rest is the change's road.
    {
      AWAIT(no_member, set("admin", "", ""));
      EXPECT_EQ(no_member, (Refusal{"the request names no member", RefusalKind::invalid_argument}));
      person.member = node_id(std::vector<std::uint8_t>(16, 1));
      AWAIT(short_member, set("admin", "", ""));
      EXPECT_EQ(short_member,
                (Refusal{"the request names no member", RefusalKind::invalid_argument}));
      person.member = node_id(home.key.id().bytes);
      AWAIT(capital, set("Admin", "", ""));
      EXPECT_EQ(capital,
                (Refusal{"the role is admin, developer or user", RefusalKind::invalid_argument}));
      AWAIT(no_group, set(" admin ", "", "night"));
      EXPECT_EQ(no_group.value_or(kNone).kind, RefusalKind::failed_precondition);
      AWAIT(long_department, set("admin", std::string(61, 'd'), ""));
      EXPECT_EQ(long_department.value_or(kNone).kind, RefusalKind::invalid_argument);
      AWAIT(good, set(" administrator ", "  ops ", ""));
      EXPECT_EQ(good, std::nullopt);
      EXPECT_EQ(state().people[me].department, "ops");
      EXPECT_EQ(state().people[me].role, cs::Role::Admin);
    }

    // The cluster's name and relays, from this device's relay list.
    {
      const auto changes_before = state().changes;
      AWAIT(nothing, settings(" ", "", "  "));
      EXPECT_EQ(nothing, std::nullopt);
      EXPECT_EQ(state().changes, changes_before);
      AWAIT(renamed, settings("  Home 3 ", "", ""));
      EXPECT_EQ(renamed, std::nullopt);
      EXPECT_EQ(state().name, "Home 3");
      AWAIT(ftp, settings("", "ftp://r.example", ""));
      EXPECT_EQ(ftp, (Refusal{"ftp://r.example: a relay address starts with https://",
                              RefusalKind::failed_precondition}));
      AWAIT(empty_token, settings("", "https://r.example?token=", ""));
      EXPECT_TRUE(empty_token.value_or(kNone).message.ends_with(
          ": a relay takes one token, ?token=SECRET"));
      AWAIT(added, settings("", " http://r.example?token=s ", ""));
      EXPECT_EQ(added, std::nullopt);
      EXPECT_EQ(state().relays, (std::vector<std::string>{"http://r.example?token=s"}));
      // The edits start from this device's own list, which the state's follower keeps (here, the
      // test keeps it): once it holds the new relay, removing one it does not hold writes that
      // list again, whole.
      const std::vector<std::string> held{"http://r.example?token=s"};
      CO_ASSERT_TRUE(device::save_relays(*home.store, state().relays).has_value());
      AWAIT(not_held, settings("", "", "https://none.example"));
      EXPECT_EQ(not_held, std::nullopt);
      EXPECT_EQ(state().relays, held);
      AWAIT(dropped, settings("", "", "http://r.example?token=s"));
      EXPECT_EQ(dropped, std::nullopt);
      EXPECT_TRUE(state().relays.empty());
    }

    // Removing members: the refusals before anything is written.
    const Refusal not_an_id{"not a member id", RefusalKind::invalid_argument};
    const auto stranger = network::NodeKey::generate().id();
    const auto stranger_bytes =
        std::vector<std::uint8_t>(stranger.bytes.begin(), stranger.bytes.end());
    {
      AWAIT(short_id, remove(std::vector<std::uint8_t>(31, 7)));
      EXPECT_EQ(short_id, not_an_id);
      AWAIT(long_id, remove(std::vector<std::uint8_t>(33, 7)));
      EXPECT_EQ(long_id, not_an_id);
      AWAIT(no_key, remove(std::vector<std::uint8_t>(32, 0)));
      EXPECT_EQ(no_key, not_an_id);
      AWAIT(itself, remove(std::vector<std::uint8_t>(home.key.id().bytes.begin(),
                                                     home.key.id().bytes.end())));
      EXPECT_EQ(itself,
                (Refusal{"a device cannot remove itself", RefusalKind::failed_precondition}));
      AWAIT(unknown, remove(stranger_bytes));
      EXPECT_EQ(unknown, (Refusal{"no such member", RefusalKind::not_found}));
      EXPECT_TRUE(home.people->removing().copy().empty());
    }

    // A key app enrolled, with the system's lock: everyday changes go, others wait, once.
    auto approver = cs::SigningKey::generate();
    CO_ASSERT_TRUE(approver.has_value());
    const std::int64_t until = slog::now_unix_ms() + 300'000;
    auto approval_of = [&](const cs::Change& c) -> cs::Change {
      return cs::make_approved(c, approver->id(), until,
                               approver->sign(cs::approval_text(c, until)));
    };
    {
      AWAIT(enrolled, people(cs::change::AddApprover{approver->id(), "app"}));
      EXPECT_EQ(text_of(enrolled), "(none)");
      AWAIT(everyday, people(cs::change::SetName{"Lab 2"}));
      EXPECT_EQ(text_of(everyday), "(none)");
      const cs::Change policy = cs::change::SetPolicy{cs::Policy{false, 10, {}, 5}};
      AWAIT(waits, people(policy));
      EXPECT_EQ(text_of(waits), kWaitingForKey);
      AWAIT(waits_again, people(policy));
      EXPECT_EQ(text_of(waits_again), kWaitingForKey);
      EXPECT_FALSE(state().policy);
      // The key app approves it: written once, as the key's.
      auto waiting = home.people->waiting().list(slog::now_unix_ms());
      CO_ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(waiting[0].asker, "desk");
      auto taken = home.people->waiting().find(waiting[0].id);
      CO_ASSERT_TRUE(taken.has_value());
      EXPECT_TRUE(home.people->waiting().remove(waiting[0].id));
      AWAIT(approved, submit(approval_of(taken->change)));
      EXPECT_EQ(text_of(approved), "(none)");
      EXPECT_TRUE(state().policy);
      EXPECT_EQ(state().audit.back().by, "key:" + approver->id());
    }

    // The lock off (approved the same way): even an everyday change waits, presence or not.
    {
      const cs::Change lock_off = cs::change::SetMethods{cs::Methods{false, false, 5'000}};
      AWAIT(waits, people(lock_off));
      EXPECT_EQ(text_of(waits), kWaitingForKey);
      AWAIT(approved, submit(approval_of(lock_off)));
      EXPECT_EQ(text_of(approved), "(none)");
      fs::remove(home.data.path / "presence");
      AWAIT(everyday, people(cs::change::SetName{"Lab 3"}));
      EXPECT_EQ(text_of(everyday), kWaitingForKey);
    }

    // A clock behind the cluster's newest change (the lock on again): a change that would go is
    // refused, one that waits is still queued.
    const auto cluster = signing_key_of(home.cluster_key);
    const std::int64_t ahead = slog::now_unix_ms() + 20 * 60'000;
    {
      AWAIT(lock_on, write(cs::sign_change(cluster, state().changes,
                                           cs::change::SetMethods{cs::Methods{}}, ahead)));
      EXPECT_EQ(lock_on, std::nullopt);
      AWAIT(shows, applied([&](const cs::Agreed& a) { return a.audit.back().unix_ms == ahead; }));
      EXPECT_TRUE(shows);
      confirm_presence(home.data.path, now_s());
      AWAIT(behind, people(cs::change::SetName{"Lab 4"}));
      EXPECT_EQ(text_of(behind), slog::kClockRefusal);
      AWAIT(waits, people(cs::change::SetPolicy{cs::Policy{}}));
      EXPECT_EQ(text_of(waits), kWaitingForKey);
    }

    // A developer's computer: "only an admin" before any check of the change itself.
    {
      auto other = network::NodeKey::generate().id();
      auto token = membership::issue_membership_token(
          home.cluster_key, other, {membership::MemberRight::Node, membership::MemberRight::Admin},
          now_s());
      CO_ASSERT_TRUE(token.has_value());
      AWAIT(added, write(cs::command::AddMember{to_hex(other.bytes), *token}));
      EXPECT_EQ(added, std::nullopt);
      AWAIT(member,
            applied([&](const cs::Agreed& a) { return a.members.contains(to_hex(other.bytes)); }));
      EXPECT_TRUE(member);
      const cs::Change developer =
          cs::change::SetPerson{me, cs::Person{cs::Role::Developer, "", false, ""}};
      AWAIT(demoted, write(cs::sign_change(cluster, state().changes, developer, ahead)));
      EXPECT_EQ(demoted, std::nullopt);
      AWAIT(shows, applied([&](const cs::Agreed& a) {
              auto p = a.people.find(me);
              return p != a.people.end() && p->second.role == cs::Role::Developer;
            }));
      EXPECT_TRUE(shows);
      AWAIT(malformed, people(cs::change::SetPerson{
                           me, cs::Person{cs::Role::User, std::string(61, 'd'), false, ""}}));
      EXPECT_EQ(text_of(malformed), kOnlyAdmin);
      AWAIT(rename, settings("x", "", ""));
      EXPECT_EQ(rename,
                (Refusal{"only an admin changes the cluster", RefusalKind::permission_denied}));
      AWAIT(removal, remove(stranger_bytes));
      EXPECT_EQ(removal,
                (Refusal{"only an admin removes members", RefusalKind::permission_denied}));
      AWAIT(not_id, remove(std::vector<std::uint8_t>(31, 7)));
      EXPECT_EQ(not_id, not_an_id);
    }
  });
}
