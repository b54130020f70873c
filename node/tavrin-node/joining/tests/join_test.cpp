// The join exchange over real QUIC on loopback, in one process: the joiner's flow against
// accept_join, and the pure rules around them.
#include <gtest/gtest.h>

// pipe, write and close straight from the system: a pipe types the owner's answer on standard
// input.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/joining/commands.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::joining {
namespace {

using namespace std::chrono;
using namespace test_support;

// Room for a whole join, checks included.
constexpr std::chrono::seconds kJoinWait{40};
using membership::ClusterKey;

// The inviting side of a join. The owner callback in `context` points back at this object, so it
// must not move; make_inviter keeps it on the heap for that reason.
struct Inviter {
  std::shared_ptr<network::Endpoint> endpoint;
  std::unique_ptr<membership::Invitation> invitation;
  JoinContext context{ClusterKey::generate(), "Home", {}, nullptr, std::nullopt, nullptr};
  // The symbols put before the owner, one entry for each time the owner is asked.
  std::vector<Symbols> shown;
};

// Outside the coroutines: g++ 12 miscompiles braced lists inside them.
std::vector<std::string> join_alpns() { return {std::string(network::kAlpnJoin)}; }

network::NodeAddr direct_to(const network::Endpoint& ep) {
  return network::NodeAddr{ep.id(), {ep.local_addr()}, {}};
}

// Builds an inviter that is ready to serve, with an owner whose answer is fixed in advance. The
// ticket is made after binding because it carries the endpoint's id and addresses.
Task<std::unique_ptr<Inviter>> make_inviter(bool owner_says_yes,
                                            milliseconds lifetime = minutes(5)) {
  auto inviter = std::make_unique<Inviter>();
  auto ep = co_await network::bind_endpoint_with_relays(network::NodeKey::generate(), join_alpns(),
                                                        loopback(), {});
  EXPECT_TRUE(ep);
  inviter->endpoint = *ep;
  auto ticket =
      membership::new_ticket(inviter->context.cluster_key.id(), inviter->endpoint->id(),
                             inviter->endpoint->direct_addresses(), {}, lifetime, now_unix_ms());
  EXPECT_TRUE(ticket);
  inviter->invitation = membership::new_invitation_state(*ticket);
  // The inviter is already a member of its cluster when the joiner arrives.
  inviter->context.member_ids.push_back(inviter->endpoint->id());
  // Moving the unique_ptr out at the end does not move the Inviter, so this pointer holds as long
  // as the caller keeps the object.
  Inviter* self = inviter.get();
  inviter->context.owner = [self, owner_says_yes](const v1::JoinAttempt& attempt,
                                                  milliseconds) -> Task<bool> {
    Symbols s{};
    // Bounded on both sides: a shorter list leaves the remaining places at zero, and a longer one
    // is cut to four.
    for (std::size_t i = 0; i < 4 && i < attempt.symbols.size(); ++i) s[i] = attempt.symbols[i];
    self->shown.push_back(s);
    co_return owner_says_yes;
  };
  co_return inviter;
}

// Takes a single connection and runs the inviter's side on it. It must run beside the joiner,
// since each side waits for messages from the other. If accepting fails, a default outcome goes
// back and the test has already failed.
Task<AcceptOutcome> serve_one(Inviter& inviter) {
  auto conn = co_await inviter.endpoint->accept();
  EXPECT_TRUE(conn);
  if (!conn) co_return AcceptOutcome{};
  co_return co_await accept_join(*conn, inviter.invitation.get(), inviter.context);
}

v1::DeviceInfo laptop() {
  v1::DeviceInfo d;
  d.name = "Laptop";
  d.platform = v1::PLATFORM_LINUX;
  return d;
}

TEST(JoinOverQuic, AcceptedJoinIsStoredWithTheSameSymbolsOnBothSides) {
  TempFolder dir;
  run_async(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto inviter = co_await make_inviter(true);
        std::vector<Symbols> seen;
        // The && runs both sides at once and goes on when both are done, giving their results in
        // order. Awaiting one after the other would hang, as serve_one waits for a connection that
        // join_with_ticket has not yet made.
        auto [outcome, joined] =
            co_await (serve_one(*inviter) &&
                      join_with_ticket(dir.path, inviter->invitation->ticket(), laptop(),
                                       [&](const Symbols& s) { seen.push_back(s); }));
        EXPECT_TRUE(joined) << joined.error().message;
        CO_ASSERT_TRUE(joined);
        EXPECT_EQ(joined->cluster_name, "Home");
        EXPECT_EQ(joined->cluster_id, inviter->context.cluster_key.id());
        // Compared before the kind, so that a failed run prints its reason before the coroutine
        // ends.
        EXPECT_EQ(outcome.error, "");
        CO_ASSERT_EQ(outcome.kind, AcceptOutcome::Kind::accepted);
        EXPECT_EQ(outcome.device.name, "Laptop");
        CO_ASSERT_EQ(seen.size(), 1u);
        CO_ASSERT_EQ(inviter->shown.size(), 1u);
        // Each side gets the symbols by its own route, the joiner through its callback and the
        // owner through the attempt. People compare them, so they must match.
        EXPECT_EQ(membership::symbols_line(seen[0]), membership::symbols_line(inviter->shown[0]));
        // The ticket is good for one join, and this one has used it up.
        EXPECT_EQ(inviter->invitation->state().uses_left, 0u);

        // Opened again from the folder, so the checks read what the joiner really stored and not
        // what it returned.
        auto store = device::open_state_store(dir.path);
        CO_ASSERT_TRUE(store);
        auto m = device::read_membership(*store);
        // Two layers: the read can fail, and a read that works can find no membership.
        CO_ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->token, outcome.token);
        auto members = device::load_members(*store);
        CO_ASSERT_TRUE(members);
        // The joiner stores itself and the inviter.
        CO_ASSERT_EQ(members->size(), 2u);
        for (const auto& r : *members) {
          if (r.id == outcome.joiner) {
            EXPECT_EQ(r.device.name, "Laptop");
            // The token in the joiner's own record, the one in its membership and the one the
            // inviter handed out are the same.
            EXPECT_EQ(r.membership_token, outcome.token);
            EXPECT_GT(r.joined_unix_ms, 0);
          } else {
            // The inviter, with the ticket's addresses.
            EXPECT_EQ(r.id, inviter->endpoint->id());
            EXPECT_EQ(r.direct_addresses, inviter->invitation->ticket().direct_addrs);
          }
        }
        inviter->endpoint->close();
      },
      kJoinWait);
}

TEST(JoinOverQuic, RefusalsReachTheJoinerAndStoreNothing) {
  // `wrong_attempts` is what the invitation must have counted afterwards.
  struct Case {
    bool owner_yes;
    bool wrong_secret;
    std::string text;
    std::uint8_t wrong_attempts;
  };
  // Each case has one reason to be refused. When the owner says no, the secret was right and no
  // wrong attempt is counted; with a wrong secret the owner would have said yes, and the attempt
  // counts as 1.
  for (const Case& c : {Case{false, false, "joining: the owner did not confirm the symbols", 0},
                        Case{true, true, "joining: this is not the ticket's secret", 1}}) {
    TempFolder dir;
    run_async(
        [&]() -> Task<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          auto inviter = co_await make_inviter(c.owner_yes);
          membership::Ticket ticket = inviter->invitation->ticket();
          // Changes one bit in the joiner's copy of the ticket. The invitation keeps the true
          // secret, so the two no longer agree.
          if (c.wrong_secret) ticket.one_time_secret[0] ^= 1;
          auto [outcome, joined] = co_await (serve_one(*inviter) &&
                                             join_with_ticket(dir.path, ticket, laptop(), nullptr));
          CO_ASSERT_TRUE(!(joined));
          EXPECT_EQ(joined.error().message, c.text);
          EXPECT_EQ(outcome.kind, AcceptOutcome::Kind::refused) << outcome.error;
          EXPECT_EQ(inviter->invitation->state().wrong_attempts, c.wrong_attempts);
          auto store = device::open_state_store(dir.path);
          CO_ASSERT_TRUE(store);
          auto m = device::read_membership(*store);
          CO_ASSERT_TRUE(m);
          // The store can be opened and read, but it holds no membership: a refusal leaves the
          // joiner free to try again.
          EXPECT_FALSE(*m);
          inviter->endpoint->close();
        },
        kJoinWait);
  }
}

TEST(JoinOverQuic, SilentStrangerIsCutOffAndLeavesTheInvitationAlone) {
  run_async(
      [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto inviter = co_await make_inviter(true);
        // Shortened so the test need not wait out the usual limit. It must stay below the 1500 ms
        // for which the stranger holds its connection.
        inviter->context.request_limit = milliseconds(300);
        auto stranger = co_await network::bind_endpoint_with_relays(network::NodeKey::generate(),
                                                                    {}, loopback(), {});
        // The lambda has a name because its coroutine reads the captures through it; it has to
        // live until the await below is over.
        auto silent = [&]() -> Task<void> {
          auto conn = co_await (*stranger)->connect(direct_to(*inviter->endpoint),
                                                    std::string(network::kAlpnJoin));
          EXPECT_TRUE(conn);
          // `conn` stays open during this sleep, so at 300 ms it is the inviter's limit that ends
          // the exchange and not a stranger hanging up.
          co_await sleep_for(milliseconds(1500));
        };
        const auto start = steady_clock::now();
        auto outcome = co_await (serve_one(*inviter) && silent());
        // Both sides are awaited, so this takes at least the stranger's 1.5 s; 5 s leaves room for
        // a slow machine.
        EXPECT_LT(steady_clock::now() - start, seconds(5));
        // Failed, not refused: no request came that could have been judged.
        EXPECT_EQ(outcome.kind, AcceptOutcome::Kind::failed);
        EXPECT_EQ(outcome.error, "reading a join message: the device sent no request in time");
        // Connecting without a request neither uses up the ticket nor counts as a wrong secret, so
        // a real device can still join.
        EXPECT_EQ(inviter->invitation->state().uses_left, 1u);
        EXPECT_EQ(inviter->invitation->state().wrong_attempts, 0u);
        (*stranger)->close();
        inviter->endpoint->close();
      },
      kJoinWait);
}

// The invite command serves join connections side by side: a stranger that connects and says
// nothing does not keep a real device waiting for its turn.
TEST(InviteCommand, ASilentStrangerDoesNotHoldUpARealJoiner) {
  TempFolder dir;
  // Folder a belongs to the inviting node and must hold a cluster before it can invite; the joiner
  // gets folder b.
  ASSERT_TRUE(create_command(dir.path / "a", "Home", {}));
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  // The two bytes wait in the pipe until the command reads them, so no second thread is needed to
  // type the answer.
  ASSERT_EQ(::write(answer[1], "y\n", 2), 2);  // read when the owner is asked
  run_async(
      [&]() -> Task<void> {
        std::ostringstream out;
        std::optional<Result<std::string>> invited;
        InviteOptions options;
        options.listen = loopback();
        options.minutes = 2;
        auto ex = co_await boost::asio::this_coro::executor;
        // Started on the side, so the test can act as stranger and joiner while the command runs.
        // The command writes to `out` and its completion sets `invited`, both locals of this
        // coroutine, which is why the end of the test waits for it.
        boost::asio::co_spawn(
            ex, run_invite(dir.path / "a", options, out, answer[0]),
            [&](std::exception_ptr, Result<std::string> r) { invited = std::move(r); });
        std::optional<membership::Ticket> ticket;
        // The ticket is known only from the printed text, so the output is searched every 10 ms,
        // for about 5 s at most.
        for (int i = 0; i < 500 && !ticket; ++i) {
          co_await sleep_for(milliseconds(10));
          const std::string text = out.str();
          const auto at = text.find("tavrin-node join ");
          if (at == std::string::npos) continue;
          // 17 is the length of "tavrin-node join ", so the ticket starts right after it and runs
          // to the end of the line. If the newline is not there yet, substr takes what there is,
          // and a text that does not decode is tried again on the next round.
          const auto from = at + 17;
          auto decoded =
              membership::decode_join_ticket(text.substr(from, text.find('\n', from) - from));
          if (decoded) ticket = *decoded;
        }
        CO_ASSERT_TRUE(ticket.has_value());

        auto stranger = co_await network::bind_endpoint_with_relays(network::NodeKey::generate(),
                                                                    {}, loopback(), {});
        CO_ASSERT_TRUE(stranger);
        network::NodeAddr inviter;
        inviter.id = ticket->inviter;
        inviter.direct = ticket->direct_addrs;
        auto silent =
            co_await (*stranger)->connect(std::move(inviter), std::string(network::kAlpnJoin));
        CO_ASSERT_TRUE(silent);
        // Lets the command take up the silent connection before the real device comes. `silent`
        // stays in scope to the end, so the stranger remains connected throughout the join.
        co_await sleep_for(milliseconds(200));

        const auto start = steady_clock::now();
        auto joined = co_await join_with_ticket(dir.path / "b", *ticket, laptop(), nullptr);
        EXPECT_TRUE(joined) << (joined ? "" : joined.error().message);
        // The stranger alone would hold a one-at-a-time inviter for its request limit (10 s at
        // least).
        EXPECT_LT(steady_clock::now() - start, seconds(8));
        // The joiner can be done before the command has returned, so it gets about 3 s more to
        // finish.
        for (int i = 0; i < 300 && !invited; ++i) co_await sleep_for(milliseconds(10));
        CO_ASSERT_TRUE(invited.has_value());
        EXPECT_TRUE(*invited) << (*invited ? "" : invited->error().message);
        if (*invited) {
          // On success the command returns the name of the device that joined.
          EXPECT_EQ(**invited, "Laptop");
        }
        (*stranger)->close();
      },
      kJoinWait);
  ::close(answer[0]);
  ::close(answer[1]);
}

TEST(JoinRules, NodeIdsAndTimeLimits) {
  std::array<std::uint8_t, 32> valid{};
  valid = network::NodeKey::generate().id().bytes;
  EXPECT_TRUE(parse_node_id(valid));
  // The length is checked on its own, with a message of its own.
  EXPECT_EQ(parse_node_id(std::span(valid).first(31)).error().message, "node id: not 32 bytes");
  std::array<std::uint8_t, 32> not_a_point{};
  // 32 bytes are not enough: they must also form a valid public key, which 32 bytes of 0xff do
  // not. Just the start of the message is compared, as the rest tells the cause.
  not_a_point.fill(0xff);
  EXPECT_TRUE(parse_node_id(not_a_point).error().message.starts_with("node id: "));

  struct Limit {
    std::int64_t remaining_ms;
    milliseconds answer;
  };
  // The ticket's remaining time plus 30 s, never under 150 s, with the remaining time counted up
  // to one day. 600,000 ms gives 630 s; 30,000 ms would give 60 s and is raised to 150 s, as is an
  // expired ticket at -5; two days give the same 86,430 s as one.
  for (const Limit& l :
       {Limit{-5, seconds(150)}, Limit{30'000, seconds(150)}, Limit{600'000, seconds(630)},
        Limit{86'400'000, milliseconds(86'430'000)}, Limit{2 * 86'400'000LL, seconds(86'430)}})
    EXPECT_EQ(answer_time_limit(l.remaining_ms), l.answer) << l.remaining_ms;
  // Here the remaining time is used as it is, held between 10 and 30 s, so a silent connection is
  // cut off long before the answer limit.
  EXPECT_EQ(request_time_limit(0), seconds(10));
  EXPECT_EQ(request_time_limit(20'000), seconds(20));
  EXPECT_EQ(request_time_limit(600'000), seconds(30));
  // Held between 1 and 10 minutes: 0 is raised, 25 lowered, and 7 kept.
  EXPECT_EQ(invite_minutes(0), 1u);
  EXPECT_EQ(invite_minutes(25), 10u);
  EXPECT_EQ(invite_minutes(7), 7u);
}

TEST(JoinRules, PrintedNamesLoseControlCharacters) {
  // Tab, escape, carriage return and newline go. Without its escape character the "[2J" is plain
  // text and no longer clears a terminal.
  EXPECT_EQ(printable_name("Lap\ttop\x1b[2J\r\n"), "Laptop[2J");
  EXPECT_EQ(printable_name("Caf\u00e9 \u00c9cole\x7f"), "Caf\u00e9 \u00c9cole");
  // The control characters from U+0080 to U+009F go as well; U+009B does the work of escape and
  // "[" in one character.
  EXPECT_EQ(printable_name("a\u0085b\u009bc"), "abc");
  // The emoji is stored as F0 9F 98 80, three bytes of which would look like controls on their
  // own, and it must come through whole.
  EXPECT_EQ(printable_name("\U0001F600 ok"), "\U0001F600 ok");
}

}  // namespace
}  // namespace tavrin::joining
