// Tickets and codes made through the backend on a running member, the owner's answer, and the
// placement of a batch's devices into their group.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/joining/invitation_group.hpp"
#include "tavrin/service/joining/join_ops.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

#include "home_service.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::joining;
using namespace std::chrono;
namespace fs = std::filesystem;
namespace cs = tavrin::consensus::state;

using tavrin::service::root::test_fixture::with_member;

namespace {

// Polls `holds` every 50 ms until it is true or the limit has passed. The condition is tested
// before the clock, so one that already holds returns true without a sleep, and even a limit of
// zero gets one test. The pause suspends the coroutine instead of blocking, so work spawned on the
// same executor can go on between two tests.
network::Task<bool> eventually(std::function<bool()> holds, seconds limit = seconds(30)) {
  const auto until = steady_clock::now() + limit;
  while (!holds()) {
    if (steady_clock::now() > until) co_return false;
    co_await network::sleep_for(milliseconds(50));
  }
  co_return true;
}

// Measured at the moment of the call, so the result is a little under the granted lifetime. That
// is why the tests check a band: a 30-second ticket read 5 ms later gives 29,995, above 29,000 and
// at most 30,000.
std::int64_t lasts_ms(const v1::CreateTicketResponse& r) {
  return r.ticket->expires_unix_ms - now_unix_ms();
}

// 32 bytes that are not an Ed25519 public key.
Bytes not_a_key() {
  // Not every 32-byte string encodes a point of the curve, so this takes the first repeated byte
  // that the check refuses. The value after the loop is reached only if all 256 patterns pass.
  for (int b = 0; b < 256; ++b) {
    Bytes bytes(32, static_cast<std::uint8_t>(b));
    if (!membership::check_ed25519_public_key(bytes)) return bytes;
  }
  return Bytes(32, 0xff);
}

}  // namespace

TEST(JoinOps, TicketAndCodeLifetimesUsesAndTheOpenInvitation) {
  with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    auto& service = *s;
    // Single tickets: 1 to 600 seconds, one use, 120 seconds for the owner, no group.
    service.joining.invitation_group.set("stale");
    // Each row is the asked lifetime in seconds, then the bounds of the time left in milliseconds,
    // the lower exclusive and the upper inclusive. 0 is raised to 1 second, 10,000 is cut to 600,
    // and 30 stays as asked.
    for (auto [ttl, low, high] :
         {std::tuple{0u, 0, 1000}, {10'000u, 599'000, 600'000}, {30u, 29'000, 30'000}}) {
      v1::CreateTicketRequest ask;
      ask.ttl_seconds = ttl;
      auto made = service::joining::create_ticket_answer(joining_parts(s), ask);
      CO_ASSERT_TRUE(made.has_value());
      EXPECT_GT(lasts_ms(*made), low) << ttl;
      EXPECT_LE(lasts_ms(*made), high) << ttl;
      // Decoding the QR payload and comparing it with the message shows that both forms carry the
      // same ticket.
      auto ticket = membership::decode_join_ticket(made->qr_payload);
      CO_ASSERT_TRUE(ticket.has_value());
      EXPECT_EQ(membership::ticket_to_message(*ticket), *made->ticket);
      EXPECT_TRUE(made->qr_svg.starts_with("<svg")) << made->qr_svg.substr(0, 40);
      auto open = service.joining.invitation.copy();
      CO_ASSERT_TRUE(open != nullptr);
      // The secret ties the open invitation to the ticket of this round. The wait and the uses are
      // the same in every round, so they alone would not reveal an invitation left from the round
      // before.
      EXPECT_EQ(open->ticket().one_time_secret, ticket->one_time_secret);
      EXPECT_EQ(open->wait(), seconds(120));
      EXPECT_EQ(open->state().uses_left, 1u);
      // The group held "stale" before the loop, so an empty value shows that making a ticket
      // clears it.
      EXPECT_EQ(service.joining.invitation_group.copy(), "");
    }
    // Codes: 1 to 720 hours, 1 to 10,000 devices; the code replaces the ticket and sets the group.
    cs::Change lab{cs::change::SetGroup{"lab", cs::Group{}}};
    // `submit_change` gives back a refusal or nothing, hence the negation. The group must be in
    // the log before the loop, because a code for an unknown group is refused.
    CO_ASSERT_TRUE(!(co_await service.log.consensus->cluster_log->submit_change(lab)));
    struct Case {
      std::uint32_t hours, devices;
      std::int64_t hours_used;
      std::uint32_t uses;
    };
    // Each row is the asked hours and devices, then the values that must be used: 0 and 0 become 1
    // and 1, 1000 and 20,000 become 720 and 10,000, and 5 and 3 stay.
    for (auto c : {Case{0, 0, 1, 1}, Case{1000, 20'000, 720, 10'000}, Case{5, 3, 5, 3}}) {
      v1::CreateBatchRequest ask;
      ask.name = "  racks ";
      // The trailing space must not keep the name from matching "lab", and the stored group must
      // come out without it.
      ask.group = "lab ";
      ask.hours = c.hours;
      ask.devices = c.devices;
      auto made = service::joining::create_batch_code(joining_parts(s), ask);
      CO_ASSERT_TRUE(made.has_value());
      EXPECT_TRUE(made->qr_svg.empty());
      // The band is one minute wide: for 5 hours the time left must be above 17,940,000 ms and at
      // most 18,000,000 ms.
      EXPECT_GT(lasts_ms(*made), c.hours_used * 3'600'000 - 60'000) << c.hours;
      EXPECT_LE(lasts_ms(*made), c.hours_used * 3'600'000) << c.hours;
      auto open = service.joining.invitation.copy();
      CO_ASSERT_TRUE(open != nullptr);
      // For a code the owner's wait is as long as the code's whole life, unlike the fixed 120
      // seconds of a ticket.
      EXPECT_EQ(open->wait(), hours(c.hours_used));
      EXPECT_EQ(open->state().uses_left, c.uses);
      EXPECT_EQ(service.joining.invitation_group.copy(), "lab");
    }
    EXPECT_EQ(batch_code_line(20'000, 1000, "  racks "),
              "A code for 20000 devices, 720 hours: racks\n");
    EXPECT_EQ(batch_code_line(0, 0, "x"), "A code for 1 devices, 1 hours: x\n");
    // A ticket after a code replaces it and empties the group.
    v1::CreateTicketRequest ask;
    ask.ttl_seconds = 60;
    CO_ASSERT_TRUE(service::joining::create_ticket_answer(joining_parts(s), ask).has_value());
    // The wait was 5 hours after the last code, so 120 seconds shows that the ticket's invitation
    // took its place.
    EXPECT_EQ(service.joining.invitation.copy()->wait(), seconds(120));
    EXPECT_EQ(service.joining.invitation_group.copy(), "");
  });
}

TEST(JoinOps, RefusalsAndAnswers) {
  with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    auto& service = *s;
    // Kept for the comparison after the refusal: a refused code must leave the open invitation as
    // it was, also when there was none.
    auto before = service.joining.invitation.copy();
    v1::CreateBatchRequest unknown_group;
    unknown_group.group = "nowhere";
    auto refused = service::joining::create_batch_code(joining_parts(s), unknown_group);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message, "no such group");
    EXPECT_EQ(refused.error().kind, RefusalKind::invalid_argument);
    EXPECT_EQ(service.joining.invitation.copy(), before);

    // Answers: a bad id is refused; an id that nobody waits for is no error.
    for (const Bytes& bad : {Bytes(31, 1), Bytes{}, not_a_key()}) {
      // The ids fail in different ways, one byte short, empty, and the right length without being
      // a key, yet all get the same message and kind.
      v1::AnswerJoinRequest answer;
      answer.joiner.emplace().ed25519_public_key = bad;
      auto r = service::joining::answer_join(joining_parts(s), answer);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().message, "no device named");
      EXPECT_EQ(r.error().kind, RefusalKind::invalid_argument);
    }
    CO_ASSERT_TRUE(
        !service::joining::answer_join(joining_parts(s), v1::AnswerJoinRequest{}).has_value());
    v1::AnswerJoinRequest nobody;
    // A generated id passes the key check, so the answer gets as far as looking for a waiting
    // device, and `waited` tells that there was none.
    const NodeId other = network::NodeKey::generate().id();
    nobody.joiner.emplace().ed25519_public_key = Bytes(other.bytes.begin(), other.bytes.end());
    nobody.matches = true;
    auto r = service::joining::answer_join(joining_parts(s), nobody);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->waited);

    // Without the cluster key neither a ticket nor a code is made.
    service.identity.cluster_key.reset();
    // The two refusals differ in kind: a ticket reports a failed precondition, a code a denied
    // permission. These checks stand last because the key stays gone for the rest of the test.
    auto ticket =
        service::joining::create_ticket_answer(joining_parts(s), v1::CreateTicketRequest{});
    CO_ASSERT_TRUE(!ticket.has_value());
    EXPECT_EQ(ticket.error().message, "this device holds no cluster key");
    EXPECT_EQ(ticket.error().kind, RefusalKind::failed_precondition);
    auto code = service::joining::create_batch_code(joining_parts(s), v1::CreateBatchRequest{});
    CO_ASSERT_TRUE(!code.has_value());
    EXPECT_EQ(code.error().message, "only an admin holding the cluster key makes a code");
    EXPECT_EQ(code.error().kind, RefusalKind::permission_denied);
  });
}

TEST(InvitationGroup, PlacesMembersKeepingTheirPersonAndGivesUpOnOthers) {
  with_member([](const std::shared_ptr<NodeService>& s) -> network::Task<void> {
    auto& log = *s->log.consensus->cluster_log;
    // Two things are tested here: that the read worked, and that it found a key.
    auto key = device::read_cluster_key(s->device.data);
    CO_ASSERT_TRUE(key && *key);
    // Makes a member without any person record: it issues a token with the cluster key, its time
    // in seconds, and writes the AddMember command straight to the log. True only if the token was
    // issued and the log refused nothing.
    auto add_member = [&](const NodeId& id) -> network::Task<bool> {
      using R = membership::MemberRight;
      auto token =
          membership::issue_membership_token(**key, id, {R::Node, R::User}, now_unix_ms() / 1000);
      if (!token) co_return false;
      cs::Command add{cs::command::AddMember{to_hex(id.bytes), *token}};
      co_return !(co_await log.write(std::move(add)));
    };
    // An empty result means that the agreed state has no person record for the device, which is
    // different from a record with default values.
    auto person_of = [&](const NodeId& id) -> std::optional<cs::Person> {
      const auto agreed = s->log.consensus->agreed();
      auto it = agreed.people.find(to_hex(id.bytes));
      if (it == agreed.people.end()) return std::nullopt;
      return it->second;
    };
    cs::Change lab{cs::change::SetGroup{"lab", cs::Group{}}};
    CO_ASSERT_TRUE(!(co_await log.submit_change(std::move(lab))));
    const NodeId developer = network::NodeKey::generate().id(),
                 plain = network::NodeKey::generate().id(),
                 late = network::NodeKey::generate().id(),
                 stranger = network::NodeKey::generate().id();
    // Only these two become members here; `late` joins further down and `stranger` never does.
    CO_ASSERT_TRUE(co_await add_member(developer));
    CO_ASSERT_TRUE(co_await add_member(plain));
    // The group, the last field, starts empty; placement must fill it and keep the other three.
    cs::Person dev{cs::Role::Developer, "R&D", true, ""};
    cs::Change developer_person{cs::change::SetPerson{to_hex(developer.bytes), dev}};
    CO_ASSERT_TRUE(!(co_await log.submit_change(std::move(developer_person))));

    const service::joining::GroupPlacementPace quick{5, milliseconds(50)};
    // The person's lines go to the service's sink, one for each device placed.
    std::ostringstream person, errors;
    // Asks the real source for parts on each call and changes only their output, so the printed
    // lines can be read back. Missing parts are handed on as they are.
    auto told = [&, source = group_placement_source(s)] {
      auto parts = source();
      if (parts) parts->output = service::core::Output(person, errors);
      return parts;
    };
    co_await service::joining::assign_invitation_group("lab", told, developer, quick);
    co_await service::joining::assign_invitation_group("lab", told, plain, quick);
    co_await service::joining::assign_invitation_group("lab", told, stranger, quick);
    EXPECT_EQ(person_of(developer), (cs::Person{cs::Role::Developer, "R&D", true, "lab"}));
    // A member without a person gets a new record: the User role, nothing else set, and the group.
    EXPECT_EQ(person_of(plain), (cs::Person{cs::Role::User, "", false, "lab"}));
    EXPECT_EQ(person_of(stranger), std::nullopt);
    // Three calls give two lines: the stranger is given up without a word in either stream.
    EXPECT_EQ(person.str(),
              "A device of the batch went into lab.\nA device of the batch went into lab.\n");
    EXPECT_EQ(errors.str(), "");

    // A device that becomes a member during the tries is placed then.
    auto executor = co_await boost::asio::this_coro::executor;
    bool placed_late = false;
    // Runs beside the test with up to 100 tries 50 ms apart, about 5 seconds in all. The handler
    // sets the flag even if the placement ends by an exception, so the person is checked as well.
    boost::asio::co_spawn(executor,
                          service::joining::assign_invitation_group(
                              "lab", group_placement_source(s), late,
                              service::joining::GroupPlacementPace{100, milliseconds(50)}),
                          [&](std::exception_ptr) { placed_late = true; });
    // Leaves time for several tries to miss the device before it becomes a member.
    co_await network::sleep_for(milliseconds(300));
    CO_ASSERT_TRUE(co_await add_member(late));
    CO_ASSERT_TRUE(co_await eventually([&] { return placed_late; }));
    EXPECT_EQ(person_of(late), (cs::Person{cs::Role::User, "", false, "lab"}));

    // Without the administrator's confirmed presence the change is refused and nothing moves.
    fs::remove(s->device.data / "presence");
    const NodeId unconfirmed = network::NodeKey::generate().id();
    // Adding the member still works without the presence file; what is refused is the change that
    // would set its person.
    CO_ASSERT_TRUE(co_await add_member(unconfirmed));
    co_await service::joining::assign_invitation_group("lab", group_placement_source(s),
                                                       unconfirmed, quick);
    EXPECT_EQ(person_of(unconfirmed), std::nullopt);
  });
}
