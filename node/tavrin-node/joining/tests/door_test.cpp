// Doors: the announcement and its reading, the opening rules, the ticket bound per knocker, and
// knocks answered over real QUIC on loopback, one of them followed by a join.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/joining/door.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::joining {
namespace {

using namespace std::chrono;
using namespace test_support;

// Room for a whole join, checks included.
constexpr std::chrono::seconds kJoinLimit{40};

// A node's door as the service would hold it.
class TestDoor : public DoorService {
 public:
  // The state holds when the door closes; the tickets handed out live apart from it, so tests read
  // and change the two separately.
  DoorState state;
  DoorTickets tickets;
  membership::ClusterKey key = membership::ClusterKey::generate();
  NodeId inviter;
  std::vector<network::SocketAddr> direct;
  // The latest invitation, kept so that TestJoins can check a later join against it. It stays null
  // until a knock has been given a ticket.
  std::shared_ptr<membership::Invitation> last;

  // Gives 0 while the door is closed, as DoorState does, and reads the real clock, so tests that
  // knock must open the door with now_unix_ms() too.
  std::int64_t door_open_until() const override { return state.door_open_until(now_unix_ms()); }
  bool holds_cluster_key() const override { return true; }
  // Issues without looking at the door's state: whether the door is open is answered by
  // door_open_until. The knocker's id is passed on because the tickets are counted per knocker,
  // and a refusal from the tickets comes back with its own error and leaves `last` as it was.
  Result<membership::Ticket> create_ticket(milliseconds lifetime, const NodeId& knocker) override {
    auto invitation =
        tickets.issue(knocker, key.id(), inviter, direct, {}, lifetime, now_unix_ms());
    if (!invitation) return std::unexpected(invitation.error());
    last = *invitation;
    return last->ticket();
  }
};

// Accepts joins against the door's latest ticket; the owner says yes.
class TestJoins : public network::ProtocolHandler {
 public:
  // Keeps a reference to the door, so the door must outlive this handler; DoorNode holds both.
  explicit TestJoins(TestDoor& door)
      : door_(door), context_{door.key, "Home", {}, nullptr, std::nullopt, nullptr} {
    // Answers at once, so no join here waits for a person and a refusal cannot come from the
    // owner.
    context_.owner = [](const v1::JoinAttempt&, milliseconds) -> Task<bool> { co_return true; };
  }
  // A join before the first ticket fails, as there is no invitation to check it against. Otherwise
  // the result of accept_join, refusals included, goes into `outcomes` and the handler itself
  // reports success, so tests must read `outcomes` to learn how the join ended.
  Task<Result<void>> accept(network::Connection connection) override {
    if (!door_.last) co_return fail("no ticket");
    outcomes.push_back(co_await accept_join(connection, door_.last.get(), context_));
    co_return Result<void>{};
  }
  std::string debug() const override { return "TestJoins"; }
  std::vector<AcceptOutcome> outcomes;

 private:
  TestDoor& door_;
  JoinContext context_;
};

// A door that answers far more than a ticket.
class ChattyDoor : public network::ProtocolHandler {
 public:
  // Sends 5000 bytes once the knocker opens a stream, past the 4096 bytes a knocker reads.
  Task<Result<void>> accept(network::Connection connection) override {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<std::uint8_t> text(5000, 'A');
    co_await stream->write(text);
    co_await stream->finish();
    // Holds the connection until the knocker closes it. Ending earlier would drop the handler's
    // connection while the answer may still be on its way.
    co_await connection.wait_closed();
    co_return Result<void>{};
  }
  std::string debug() const override { return "ChattyDoor"; }
};

std::vector<network::SocketAddr> addresses_of(const network::Endpoint& ep) {
  return {ep.local_addr()};
}
// The key is the knocker's identity: knocks with the same key count together, and a new key makes
// a new knocker.
KnockSettings knocker(const network::NodeKey& key) { return KnockSettings{key, loopback(), {}}; }

// Fields are destroyed in reverse order, so the router is let go first, and the joins before the
// door they refer to.
struct DoorNode {
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<TestDoor> door = std::make_shared<TestDoor>();
  std::shared_ptr<TestJoins> joins;
  std::unique_ptr<network::Router> router;
};

// Starts a node that serves doors and joins on one endpoint. A handler passed in replaces the
// door's answers alone; joins are still served, though nothing fills `last` unless a ticket is
// issued through node->door.
Task<std::unique_ptr<DoorNode>> start_door_node(
    std::shared_ptr<network::ProtocolHandler> door_handler = nullptr) {
  auto node = std::make_unique<DoorNode>();
  // Bound with an empty protocol list, since the router gets the protocols below, and with no
  // relays, so the traffic stays on loopback.
  auto ep =
      co_await network::bind_endpoint_with_relays(network::NodeKey::generate(), {}, loopback(), {});
  // ASSERT_* would put a plain return into a coroutine, which does not compile, so this is an
  // EXPECT.
  EXPECT_TRUE(ep);
  node->endpoint = *ep;
  // The id and addresses exist once the endpoint is bound. They go into each ticket this door
  // issues, so they must be set before the router starts taking knocks.
  node->door->inviter = node->endpoint->id();
  node->door->direct = node->endpoint->direct_addresses();
  node->joins = std::make_shared<TestJoins>(*node->door);
  if (!door_handler) {
    auto handler = std::make_shared<DoorHandler>();
    EXPECT_EQ(handler->debug(), "DoorHandler(OnceCell(<uninit>))");
    // The handler is made empty and gets its service afterwards; its debug text shows which of the
    // two states it is in. Here it is filled before it is routed, so no knock meets an empty
    // handler.
    handler->fill(node->door);
    EXPECT_EQ(handler->debug(), "DoorHandler(OnceCell(DoorService))");
    door_handler = handler;
  }
  node->router = std::make_unique<network::Router>(node->endpoint);
  // The protocol name picks the handler, which lets a knock and the join that follows it reach the
  // same node at the same address.
  node->router->add(std::string(network::kAlpnDoor), door_handler)
      .add(std::string(network::kAlpnJoin), node->joins);
  node->router->spawn();
  co_return node;
}

TEST(Doors, AnnouncementAndHeardDoors) {
  // White space around the name is trimmed before the prefix goes on.
  EXPECT_EQ(door_announcement("  Home \n"), "door:Home");
  // The whole text is held to 200 bytes: 5 for the prefix leave 195 for the name, so 300 letters
  // lose 105.
  EXPECT_EQ(door_announcement(std::string(300, 'a')), "door:" + std::string(195, 'a'));
  // 5 + 194 bytes, then a 2-byte character that does not fit: it goes whole.
  const std::string cut = door_announcement(std::string(194, 'a') + "\u00e9\u00e9");
  // The text ends at 199 bytes, since adding the character would make 201. Cutting at a fixed byte
  // would leave half a character, which is not valid UTF-8.
  EXPECT_EQ(cut, "door:" + std::string(194, 'a'));

  const NodeId id = network::NodeKey::generate().id();
  struct Case {
    std::optional<std::string> data;
    std::optional<std::string> name;  // none: not a door
  };
  // The prefix must match exactly, colon and case included. An empty name after it still counts as
  // a door, while "door" without the colon, or no data, does not.
  for (const Case& c : {Case{"door:Home", "Home"}, Case{"door:", ""}, Case{"door", std::nullopt},
                        Case{"Door:Home", std::nullopt}, Case{std::nullopt, std::nullopt},
                        Case{"doors", std::nullopt}}) {
    auto heard = heard_door(network::DiscoveredNode{id, {}, c.data});
    // Checked first because the name is read below only when both sides hold a value.
    ASSERT_EQ(heard.has_value(), c.name.has_value()) << c.data.value_or("(none)");
    if (heard) {
      EXPECT_EQ(heard->name, *c.name);
      EXPECT_EQ(heard->node, id);
    }
  }
}

TEST(Doors, OpeningRulesAndTicketLifetimes) {
  DoorState door;
  std::vector<std::optional<std::string>> announced;
  // Records what would be announced. An empty optional means the announcement is withdrawn, which
  // differs from a door with an empty name.
  Announce announce = [&](std::optional<std::string> text) {
    announced.push_back(std::move(text));
  };
  // A fixed clock keeps the sums below exact; DoorState takes the time as an argument.
  const std::int64_t now = 1'000'000'000;
  // The two flags are whether the caller is an admin and whether this node holds the cluster key.
  // One is false in each call, so each message is tied to its own rule.
  EXPECT_EQ(door.open(5, false, true, "Home", announce, now).error().message,
            "only an admin opens the door");
  EXPECT_EQ(door.open(5, true, false, "Home", announce, now).error().message,
            "this computer holds no cluster key: open the door on the one that made the cluster");
  // A refused opening must not reach the network.
  EXPECT_TRUE(announced.empty());

  // 600 minutes are asked for and 480 granted, so the door closes at now + 28,800,000 ms.
  ASSERT_TRUE(door.open(600, true, true, " Home ", announce, now));
  EXPECT_EQ(door.door_open_until(now), now + 480 * 60'000);
  // The closing time itself already counts as closed.
  EXPECT_EQ(door.door_open_until(now + 480 * 60'000), 0);
  EXPECT_EQ(announced.back(), "door:Home");
  // Zero minutes closes an open door and withdraws its announcement.
  ASSERT_TRUE(door.open(0, true, true, "Home", announce, now));
  EXPECT_EQ(door.door_open_until(now), 0);
  EXPECT_EQ(announced.back(), std::nullopt);

  ASSERT_TRUE(door.open(2, true, true, "Home", announce, now));
  // Halfway through the two minutes, follow leaves the door open with its closing time unchanged.
  door.follow(announce, now + 60'000);
  EXPECT_EQ(door.door_open_until(now + 60'000), now + 120'000);
  // At the closing time follow shuts the door and withdraws the announcement.
  door.follow(announce, now + 120'000);
  // Asked with the earlier `now`, when the two minutes would still be running: the 0 shows that
  // follow cleared the stored time, not just that the clock has passed it.
  EXPECT_EQ(door.door_open_until(now), 0);
  EXPECT_EQ(announced.back(), std::nullopt);

  // A ticket lives as long as the door stays open, held between 2 and 10 minutes. With 30 s left
  // it still gets 2 minutes and so outlives the door by 90 s; with 5 minutes left it gets 5; with
  // 480 it gets 10.
  EXPECT_EQ(door_ticket_lifetime(now + 120'000, now), minutes(2));
  EXPECT_EQ(door_ticket_lifetime(now + 30'000, now), minutes(2));
  EXPECT_EQ(door_ticket_lifetime(now + 300'000, now), minutes(5));
  EXPECT_EQ(door_ticket_lifetime(now + 480 * 60'000, now), minutes(10));
}

TEST(Doors, TicketsAreBoundedPerKnocker) {
  DoorTickets tickets;
  const auto cluster = membership::ClusterKey::generate().id();
  const NodeId door = network::NodeKey::generate().id(), a = network::NodeKey::generate().id(),
               b = network::NodeKey::generate().id();
  const std::int64_t now = now_unix_ms();
  std::vector<std::shared_ptr<membership::Invitation>> issued;
  for (std::size_t i = 0; i < kMaxDoorTicketsPerKnocker; ++i) {
    auto inv = tickets.issue(a, cluster, door, {}, {}, minutes(2), now);
    ASSERT_TRUE(inv);
    issued.push_back(*inv);
  }
  // One past the bound fails for `a`, while `b` has a count of its own and is served.
  EXPECT_FALSE(tickets.issue(a, cluster, door, {}, {}, minutes(2), now));
  EXPECT_TRUE(tickets.issue(b, cluster, door, {}, {}, minutes(2), now));
  const NodeId joiner = network::NodeKey::generate().id();
  // The second of the issued tickets is used, so find cannot pass by returning the first. The
  // joiner's id is not the knocker's: the secret, not who knocked, decides which ticket is meant.
  const auto proof = membership::join_proof(issued[1]->ticket().one_time_secret, joiner);
  EXPECT_EQ(tickets.find(joiner, proof, now), issued[1]);
  // The proof is made for one joiner id, so another node that presents it finds nothing.
  EXPECT_EQ(tickets.find(network::NodeKey::generate().id(), proof, now), nullptr);
  // Expired tickets stop counting.
  EXPECT_EQ(tickets.open_count(a, now + 120'000), 0u);
  // Two minutes are 120,000 ms, so at this moment the tickets have just expired and the knocker
  // has its full allowance back.
  EXPECT_TRUE(tickets.issue(a, cluster, door, {}, {}, minutes(2), now + 120'000));
}

// Fresh node ids cost nothing: the door's open tickets are capped in all and handed out at a
// bounded rate, whoever asks.
TEST(Doors, TicketsAreBoundedInAllAndPerMinute) {
  DoorTickets tickets;
  const auto cluster = membership::ClusterKey::generate().id();
  const NodeId door = network::NodeKey::generate().id();
  const std::int64_t t0 = now_unix_ms();
  // A new id for each call keeps the bound per knocker out of play, so the refusals below come
  // from the limits on the whole door. Ten minutes of life keep the tickets open while the door
  // fills up.
  auto issue = [&](std::int64_t now) {
    return tickets.issue(network::NodeKey::generate().id(), cluster, door, {}, {}, minutes(10),
                         now);
  };
  // Issued a millisecond apart, so the minute's allowance is used up almost at once.
  for (std::size_t i = 0; i < kMaxDoorTicketsPerMinute; ++i)
    ASSERT_TRUE(issue(t0 + static_cast<std::int64_t>(i)));
  // The first tickets are 59 s old and still count towards the minute.
  EXPECT_EQ(issue(t0 + 59'000).error().message,
            "the door handed out enough tickets this minute: try again later");
  // A minute after the first ones, more go out until the door holds its cap of open tickets.
  std::int64_t later = t0 + 61'000;
  // Steps of 7 s put at most 9 tickets into any 60 s, which keeps this loop under the rate limit
  // while the open tickets pile up.
  for (std::size_t open = kMaxDoorTicketsPerMinute; open < kMaxOpenDoorTickets;
       ++open, later += 7'000)
    ASSERT_TRUE(issue(later)) << open;
  // Two minutes after the last ticket the rate limit no longer applies, so what refuses here is
  // the cap on open tickets.
  EXPECT_EQ(issue(later + 120'000).error().message,
            "the door holds enough open tickets: try again later");
  // Once they expire, the door gives tickets again.
  EXPECT_TRUE(issue(t0 + 11 * 60'000));
}

// A stranger that connects to the door and opens no stream costs no ticket, and is let go.
TEST(Doors, ASilentKnockerGetsNoTicketAndIsClosed) {
  run_async(
      [&]() -> Task<void> {
        auto node = co_await start_door_node();
        // No announcer is given: a door can be opened without one.
        CO_ASSERT_TRUE(node->door->state.open(10, true, true, "Home", nullptr, now_unix_ms()));
        auto ep = co_await network::bind_endpoint_with_relays(network::NodeKey::generate(), {},
                                                              loopback(), {});
        CO_ASSERT_TRUE(ep);
        network::NodeAddr addr;
        addr.id = node->endpoint->id();
        addr.direct = addresses_of(*node->endpoint);
        auto conn = co_await (*ep)->connect(std::move(addr), std::string(network::kAlpnDoor));
        CO_ASSERT_TRUE(conn);
        // Gives the door time to take the connection, so that the check below would catch a ticket
        // issued on connecting.
        co_await network::sleep_for(milliseconds(500));
        EXPECT_FALSE(node->door->tickets.any_open(now_unix_ms()));
        using namespace boost::asio::experimental::awaitable_operators;
        // Whichever ends first decides: index 0 is the door closing the connection, index 1 the
        // timer. The timer runs 3 s past the door's own limit, so slow closing does not fail the
        // test.
        auto closed =
            co_await (conn->wait_closed() || network::sleep_for(kKnockStreamLimit + seconds(3)));
        EXPECT_EQ(closed.index(), 0u);
        // Letting the knocker go must not issue a ticket either.
        EXPECT_FALSE(node->door->tickets.any_open(now_unix_ms()));
        (*ep)->close();
        // Stops the router while `node` and its handlers are still alive.
        co_await node->router->shutdown();
      },
      kJoinLimit);
}

TEST(Doors, KnockAtAnOpenDoorGivesATicketToJoinWith) {
  TempFolder dir;
  run_async(
      [&]() -> Task<void> {
        auto node = co_await start_door_node();
        CO_ASSERT_TRUE(node->door->state.open(2, true, true, "Home", nullptr, now_unix_ms()));
        // Taken before the knock, so the ticket cannot have been issued earlier than this.
        const std::int64_t before = now_unix_ms();
        auto text = co_await knock_at_door(node->endpoint->id(), addresses_of(*node->endpoint),
                                           knocker(network::NodeKey::generate()));
        EXPECT_TRUE(text) << (text ? "" : text.error().message);
        CO_ASSERT_TRUE(text);
        auto ticket = membership::decode_join_ticket(*text);
        CO_ASSERT_TRUE(ticket);
        // Encoding the decoded ticket must give the same text, so nothing is lost on the way.
        EXPECT_EQ(membership::ticket_text(*ticket), *text);
        // A ticket issued between `before` and now with two minutes of life must expire within
        // these bounds; the lower one leaves a second of slack.
        EXPECT_GE(ticket->expires_unix_ms, before + 119'000);
        EXPECT_LE(ticket->expires_unix_ms, now_unix_ms() + 120'000);
        EXPECT_EQ(ticket->cluster, node->door->key.id());

        v1::DeviceInfo device;
        device.name = "Phone";
        // The ticket leads back to the same endpoint, this time under the join protocol, where
        // TestJoins checks it against the door's latest invitation.
        auto joined = co_await join_with_ticket(dir.path, *ticket, device, nullptr);
        EXPECT_TRUE(joined) << (joined ? "" : joined.error().message);
        CO_ASSERT_EQ(node->joins->outcomes.size(), 1u);
        EXPECT_EQ(node->joins->outcomes[0].kind, AcceptOutcome::Kind::accepted);
        co_await node->router->shutdown();
      },
      kJoinLimit);
}

TEST(Doors, KnocksThatGetNoTicket) {
  run_async(
      [&]() -> Task<void> {
        auto node = co_await start_door_node();
        const auto door_id = node->endpoint->id();
        const auto where = addresses_of(*node->endpoint);

        // No addresses stands for a door that is no longer heard. It has error kind 1, while the
        // failed knocks below have kind 2.
        auto unheard =
            co_await knock_at_door(door_id, std::nullopt, knocker(network::NodeKey::generate()));
        CO_ASSERT_TRUE(!unheard);
        EXPECT_EQ(unheard.error().kind, 1);
        EXPECT_EQ(unheard.error().message, "that door is no longer heard on this network");

        auto closed = co_await knock_at_door(door_id, where, knocker(network::NodeKey::generate()));
        CO_ASSERT_TRUE(!closed);
        EXPECT_EQ(closed.error().kind, 2);
        EXPECT_EQ(closed.error().message,
                  "knocking: the door is closed: ask an administrator to open it");

        // One knocking node gets a few tickets at most; another still gets one.
        CO_ASSERT_TRUE(node->door->state.open(10, true, true, "Home", nullptr, now_unix_ms()));
        // One key for the repeated knocks makes them count as one knocker.
        const network::NodeKey pest = network::NodeKey::generate();
        for (std::size_t i = 0; i < kMaxDoorTicketsPerKnocker; ++i)
          EXPECT_TRUE(co_await knock_at_door(door_id, where, knocker(pest)));
        // The door is open here, yet the text is the one for a closed door: the knocker is not
        // told that it has used up its tickets.
        auto refused = co_await knock_at_door(door_id, where, knocker(pest));
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().message,
                  "knocking: the door is closed: ask an administrator to open it");
        EXPECT_TRUE(co_await knock_at_door(door_id, where, knocker(network::NodeKey::generate())));
        co_await node->router->shutdown();

        auto chatty = co_await start_door_node(std::make_shared<ChattyDoor>());
        auto flooded =
            co_await knock_at_door(chatty->endpoint->id(), addresses_of(*chatty->endpoint),
                                   knocker(network::NodeKey::generate()));
        CO_ASSERT_TRUE(!flooded);
        EXPECT_EQ(flooded.error().kind, 2);
        // 5000 bytes were sent; the knocker stops at 4096 and reports an error instead of handing
        // back a shortened ticket.
        EXPECT_EQ(flooded.error().message, "knocking: the answer is longer than 4096 bytes");
        co_await chatty->router->shutdown();
      },
      kJoinLimit);
}

}  // namespace
}  // namespace tavrin::joining
