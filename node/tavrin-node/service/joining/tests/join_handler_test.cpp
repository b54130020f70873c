// The inviting member's side of a join, over QUIC on loopback: the owner's no spends the ticket,
// and a device that asks again while its first question waits replaces that question.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/join_frame.hpp"
#include "tavrin/network/identity.hpp"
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

using tavrin::service::root::test_fixture::with_member;

namespace {

v1::DeviceInfo device_named(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.platform = v1::PLATFORM_LINUX;
  return d;
}

// The next join question the service puts to its owner.
network::Task<event::JoinQuestion> next_question(EventReceiver& events) {
  // Events of other kinds are dropped on the way. If the channel closes first, a default question
  // comes back, so a test fails on its id or symbols and does not wait for ever.
  while (auto e = co_await events.next())
    if (auto* q = std::get_if<event::JoinQuestion>(&*e)) co_return *q;
  co_return event::JoinQuestion{};
}

// One device's join over its own connection, from its key; the answer, or none.
network::Task<std::optional<v1::JoinResponse>> join_from(network::NodeKey key,
                                                         membership::Ticket ticket) {
  // Stays empty when binding, connecting, opening the stream, writing or reading fails. An answer
  // that refuses the join is still an answer, so callers look at has_value first and at `accepted`
  // after it.
  std::optional<v1::JoinResponse> out;
  test_support::LoopbackOptions options;
  // The endpoint runs under the caller's key, and that key is the id the inviter sees. Two calls
  // with one key are therefore two connections of the same device.
  options.key = key;
  auto endpoint = test_support::bind_loopback(co_await boost::asio::this_coro::executor, options);
  if (!endpoint) co_return out;
  network::NodeAddr inviter{ticket.inviter, ticket.direct_addrs, {}};
  auto connection = co_await endpoint->connect(std::move(inviter), std::string(network::kAlpnJoin));
  if (connection) {
    v1::JoinRequest request;
    request.device = device_named("laptop");
    // The request carries a proof made from the ticket's secret and this key's id, not the secret
    // itself. The id must be that of the endpoint's key, since the inviter checks the proof
    // against the id the connection proved.
    const auto proof = membership::join_proof(ticket.one_time_secret, key.id());
    request.secret_proof.assign(proof.begin(), proof.end());
    if (auto stream = co_await connection->open_stream()) {
      tavrin::joining::JoinStream js{*stream};
      if (co_await membership::write_join_message(js, request))
        if (auto answer = co_await membership::read_join_message<v1::JoinResponse>(js))
          out = std::move(*answer);
    }
    connection->close(0, "done");
  }
  co_await network::sleep_for(milliseconds(50));
  endpoint->close();
  co_return out;
}

// Waits, with a generous limit, until a join has its answer.
network::Task<void> answered(const std::optional<v1::JoinResponse>& answer) {
  // At most 600 pauses of 50 ms, about 30 seconds. It returns quietly when the time is up, so each
  // caller asserts afterwards that the answer is there.
  for (int i = 0; i < 600 && !answer; ++i) co_await network::sleep_for(milliseconds(50));
}

v1::AnswerJoinRequest answer_for(const NodeId& id, bool matches) {
  v1::AnswerJoinRequest answer;
  answer.joiner.emplace().ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
  answer.matches = matches;
  return answer;
}

// A ticket for one device, as the owner's CreateTicket makes it; none when it did not read back.
std::optional<membership::Ticket> open_ticket(NodeService& service) {
  v1::CreateTicketRequest ask;
  // The longest lifetime create_ticket_answer lets through, so the ticket does not run out during
  // a test.
  ask.ttl_seconds = 600;
  auto made =
      service::joining::create_ticket_answer(joining_parts(service.shared_from_this()), ask);
  if (!made) return std::nullopt;
  // Read back from the QR text and not from the response's ticket message, so the tests join with
  // what a scanning device would get.
  auto ticket = membership::decode_join_ticket(made->qr_payload);
  if (!ticket) return std::nullopt;
  return *ticket;
}

}  // namespace

TEST(JoinHandler, TheOwnersNoSpendsTheTicket) {
  with_member([](const std::shared_ptr<NodeService>& service) -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto ticket = open_ticket(*service);
    CO_ASSERT_TRUE(ticket.has_value());
    // Subscribed before the join starts, so that its question cannot go out while nobody listens.
    auto events = service->events.subscribe(executor);
    const auto joiner = network::NodeKey::generate();
    std::optional<v1::JoinResponse> answer;
    TaskGroup joins(executor);
    // The lambda captures nothing and takes its key and ticket by value. The coroutine outlives
    // the lambda object, so captures would dangle, while parameters live in the coroutine's frame.
    // Only `out` is a reference, and `answer` must stay in scope until the task has written it.
    joins.spawn([](network::NodeKey k, membership::Ticket t,
                   std::optional<v1::JoinResponse>& out) -> network::Task<void> {
      out = co_await join_from(k, t);
    }(joiner, *ticket, answer));
    auto question = co_await next_question(*events);
    EXPECT_EQ(question.id, joiner.id());
    EXPECT_EQ(question.name, "laptop");
    EXPECT_EQ(question.attempt.symbols.size(), 4u);
    EXPECT_FALSE(question.attempt.batch);
    auto said =
        service::joining::answer_join(joining_parts(service), answer_for(joiner.id(), false));
    CO_ASSERT_TRUE(said.has_value());
    // ask_owner stores the answer slot before it sends the event, so an answer given after the
    // question has arrived finds the slot waiting.
    EXPECT_TRUE(said->waited);
    co_await answered(answer);
    co_await joins.close();
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(answer->reason, "the owner did not confirm the symbols");
    EXPECT_FALSE(service->peers.members->contains(joiner.id()));
    // A fresh key, so the refusal comes from the spent ticket and not from the device that was
    // turned down before.
    auto again = co_await join_from(network::NodeKey::generate(), *ticket);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->reason, "this ticket is already in use");
  });
}

TEST(JoinHandler, ASecondQuestionOfTheSameDeviceReplacesTheFirst) {
  with_member([](const std::shared_ptr<NodeService>& service) -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    v1::CreateBatchRequest ask;
    // `hours` stays 0, which create_batch_code takes as one hour, and no group is named.
    ask.devices = 2;
    // The code's line goes to the service's sink.
    std::ostringstream person, errors;
    auto parts = joining_parts(service);
    // Replaced in this copy of the parts only, so the line meant for the person can be compared as
    // text.
    parts.output = service::core::Output(person, errors);
    auto made = service::joining::create_batch_code(parts, ask);
    CO_ASSERT_TRUE(made.has_value());
    EXPECT_EQ(person.str(), service::joining::batch_code_line(2, 0, ""));
    auto ticket = membership::decode_join_ticket(made->qr_payload);
    CO_ASSERT_TRUE(ticket.has_value());
    auto events = service->events.subscribe(executor);
    const auto joiner = network::NodeKey::generate();
    std::optional<v1::JoinResponse> first, second;
    auto join = [](network::NodeKey k, membership::Ticket t,
                   std::optional<v1::JoinResponse>& out) -> network::Task<void> {
      out = co_await join_from(k, t);
    };
    TaskGroup joins(executor);
    joins.spawn(join(joiner, *ticket, first));
    // The first question must be out before the second join starts, or it would be open which of
    // the two replaces the other. `batch` is true here because the ticket comes from a batch code.
    EXPECT_TRUE((co_await next_question(*events)).attempt.batch);
    joins.spawn(join(joiner, *ticket, second));
    (void)co_await next_question(*events);
    // Nobody has answered yet. The first join ends because ask_owner swaps the new slot in and
    // answers the old one with false, which reaches the device as the same reason as an owner's
    // no.
    co_await answered(first);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->reason, "the owner did not confirm the symbols");
    // The joiner's id now leads to the second slot. When the first question ended, ask_owner
    // removed an entry only if it was still its own, so the second one is left in place for this
    // yes.
    auto said =
        service::joining::answer_join(joining_parts(service), answer_for(joiner.id(), true));
    CO_ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(said->waited);
    co_await answered(second);
    co_await joins.close();
    CO_ASSERT_TRUE(second.has_value());
    CO_ASSERT_TRUE(second->accepted);
    EXPECT_EQ(second->cluster_name, "Home");
    // The members as they were, with the new device once, last.
    CO_ASSERT_EQ(second->members.size(), 2u);
    EXPECT_EQ(second->members[0].ed25519_public_key,
              Bytes(service->id().bytes.begin(), service->id().bytes.end()));
    EXPECT_EQ(second->members[1].ed25519_public_key,
              Bytes(joiner.id().bytes.begin(), joiner.id().bytes.end()));
    // The token is checked against this cluster's id and the joiner's id together, so one made for
    // another device would not pass.
    EXPECT_TRUE(membership::verify_membership_token(service->identity.cluster.cluster_id,
                                                    joiner.id(), second->membership_token, {}));
    EXPECT_TRUE(service->peers.members->contains(joiner.id()));
  });
}

TEST(JoinHandler, DoorTicketsLeaveTheOpenTicketAndEachOtherAlone) {
  with_member([](const std::shared_ptr<NodeService>& service) -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Made before the knocks on purpose: if door tickets shared the invitation slot, the ones
    // below would push this ticket out and its join would fail.
    auto ticket = open_ticket(*service);
    CO_ASSERT_TRUE(ticket.has_value());
    // Two devices knock after the administrator made the ticket.
    auto first_knock = service::joining::create_door_ticket(joining_parts(service), minutes(5),
                                                            network::NodeKey::generate().id());
    auto second_knock = service::joining::create_door_ticket(joining_parts(service), minutes(5),
                                                             network::NodeKey::generate().id());
    CO_ASSERT_TRUE(first_knock.has_value() && second_knock.has_value());

    auto events = service->events.subscribe(executor);
    TaskGroup joins(executor);
    // Each ticket admits its own device; a door's proof does not count against the open ticket.
    for (const membership::Ticket* t : {&*second_knock, &*ticket, &*first_knock}) {
      // The tickets are used in another order than they were made: second knock, open ticket,
      // first knock. The open ticket thus has to work after a door ticket is spent, and the first
      // door ticket after both others.
      const auto joiner = network::NodeKey::generate();
      // One per round, written by the task through a reference, so the round must wait for the
      // answer before it ends.
      std::optional<v1::JoinResponse> answer;
      joins.spawn([](network::NodeKey k, membership::Ticket tk,
                     std::optional<v1::JoinResponse>& out) -> network::Task<void> {
        out = co_await join_from(k, tk);
      }(joiner, *t, answer));
      // Each round takes its own question off the channel before answering, so the next round does
      // not meet an old one.
      auto question = co_await next_question(*events);
      EXPECT_EQ(question.id, joiner.id());
      auto said =
          service::joining::answer_join(joining_parts(service), answer_for(joiner.id(), true));
      CO_ASSERT_TRUE(said.has_value());
      co_await answered(answer);
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->accepted) << answer->reason;
      EXPECT_TRUE(service->peers.members->contains(joiner.id()));
    }
    co_await joins.close();
    // Spent: the door's ticket too.
    auto again = co_await join_from(network::NodeKey::generate(), *first_knock);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->accepted);
  });
}
