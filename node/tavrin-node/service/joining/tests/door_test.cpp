// The door end to end on loopback: an administrator opens it on a running member, a device of no
// cluster that heard it knocks for a ticket and joins with it, and the join is kept only when the
// symbols were compared on both devices.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "setup_fixture.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/service/root/handles.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/setup.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;

// A device of no cluster that heard `door` announce itself as "Home".
std::shared_ptr<SetupState> new_device(boost::asio::any_io_executor executor, const fs::path& data,
                                       const NodeService& door) {
  SetupOptions options;
  options.local_discovery = false;
  options.knock_from = *network::parse_socket_addr("127.0.0.1:0");
  options.confirm_limit = std::chrono::seconds(60);
  auto state = new_setup_state(std::move(executor), data, computer("new box"), options);
  EXPECT_TRUE(state.has_value());
  (*state)->doors.with([&](auto& doors) {
    doors[door.id()] =
        tavrin::joining::HeardDoor{"Home", door.id(), door.peers.endpoint->direct_addresses()};
  });
  return *state;
}

v1::KnockDoorRequest knock_at(const NodeId& id) {
  v1::KnockDoorRequest request;
  request.node.emplace().ed25519_public_key = Bytes(id.bytes.begin(), id.bytes.end());
  return request;
}

// What one join through the door came to.
struct DoorJoin {
  std::string shown;  // the symbols the joining device showed
  std::optional<Refusal> refusal;
  std::string cluster;  // the Joined step
};

// Joins with a door's ticket; the person at the new device answers `confirm` once the inviting
// device has accepted.
network::Task<DoorJoin> join_through(SetupJoining& backend, const NodeId& door, std::string ticket,
                                     bool confirm) {
  DoorJoin out;
  v1::JoinClusterRequest request;
  request.ticket = std::move(ticket);
  auto stream = co_await backend.join_cluster(request);
  bool answered = false;
  v1::AnswerJoinRequest answer;
  answer.joiner.emplace().ed25519_public_key = Bytes(door.bytes.begin(), door.bytes.end());
  answer.matches = confirm;
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [&]() -> network::Task<void> {
        // The person answers once the join waits for the word.
        for (int i = 0; i < 1200 && !answered; ++i) {
          answered = backend.answer_door_symbols(answer)->waited;
          if (!answered) co_await network::sleep_for(std::chrono::milliseconds(50));
        }
      },
      boost::asio::detached);
  while (auto item = co_await stream.next()) {
    if (!item->has_value()) {
      out.refusal = item->error();
      break;
    }
    if (auto* s = (*item)->symbols()) {
      std::array<v1::SasSymbol, 4> four{};
      for (std::size_t i = 0; i < 4 && i < s->symbols.size(); ++i) four[i] = s->symbols[i];
      out.shown = membership::symbols_line(four);
    }
    if (auto* j = (*item)->joined()) out.cluster = *j;
  }
  EXPECT_TRUE(answered);
  co_return out;
}

std::optional<device::ClusterMembership> membership_in(const fs::path& data) {
  auto store = device::open_state_store(data);
  if (!store) return std::nullopt;
  auto m = device::read_membership(*store);
  return m ? *m : std::nullopt;
}

TEST(Door, AKnockingDeviceJoinsOnlyWithTheSymbolsComparedOnBothSides) {
  test_support::TempFolder dir;
  ASSERT_TRUE(make_cluster(dir / "member", "Home"));
  boost::asio::thread_pool blocking(1);
  std::vector<std::string> asked;  // the symbols the member's owner was shown
  DoorJoin trusted, refused;
  std::string closed_message;
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto started = co_await start_member(dir / "member", blocking.get_executor());
        CO_ASSERT_TRUE(started.has_value());
        auto member = started->service;
        // The member's owner compares the symbols and says yes.
        auto events = member->events.subscribe(executor);
        boost::asio::co_spawn(
            executor,
            [&, events]() -> network::Task<void> {
              while (auto e = co_await events->next()) {
                if (auto* q = std::get_if<event::JoinQuestion>(&*e)) {
                  asked.push_back(q->symbols);
                  join_answers(*member, q->id, true);
                }
              }
            },
            boost::asio::detached);
        // The member is an administrator once the cluster log holds it.
        auto& log = *member->log.consensus->cluster_log;
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return log.agreed()->members.contains(member->id().text()); }));
        auto api = node_api_ports(member).joining;
        v1::OpenDoorRequest open;
        open.minutes = 5;
        auto opened = co_await api->open_door(open);
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_GT(opened->until_unix_ms, now_unix_ms() + 4 * 60'000);

        // The person at the new device sees the same symbols and says so.
        auto first = new_device(executor, dir / "first", *member);
        SetupJoining first_backend(first);
        auto request = knock_at(member->id());
        auto ticket = co_await first_backend.knock_door(request);
        EXPECT_TRUE(ticket.has_value()) << ticket.error().message;
        if (!ticket) {
          co_await stop_member(*started);
          co_return;
        }
        trusted = co_await join_through(first_backend, member->id(), ticket->ticket, true);
        EXPECT_TRUE(first->joined.is_set());

        // Another device's person does not confirm: it keeps no membership and stays in set-up.
        auto second = new_device(executor, dir / "second", *member);
        SetupJoining second_backend(second);
        auto other_ticket = co_await second_backend.knock_door(request);
        CO_ASSERT_TRUE(other_ticket.has_value());
        refused = co_await join_through(second_backend, member->id(), other_ticket->ticket, false);
        EXPECT_FALSE(second->joined.is_set());

        // A closed door answers no ticket.
        open.minutes = 0;
        CO_ASSERT_TRUE((co_await api->open_door(open)).has_value());
        auto closed = co_await second_backend.knock_door(request);
        CO_ASSERT_TRUE(!closed.has_value());
        closed_message = closed.error().message;

        events->close();
        co_await stop_member(*started);
      },
      std::chrono::seconds(180), std::chrono::milliseconds(200));
  blocking.join();

  EXPECT_FALSE(trusted.refusal) << trusted.refusal->message;
  EXPECT_EQ(trusted.cluster, "Home");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(trusted.shown.empty());
  EXPECT_EQ(trusted.shown, asked[0]);
  auto joined = membership_in(dir / "first");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->cluster_name, "Home");

  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->message,
            "joining: the symbols were not confirmed on this device, so it did not join");
  EXPECT_EQ(refused.shown, asked[1]);
  EXPECT_FALSE(membership_in(dir / "second"));
  EXPECT_EQ(closed_message, "knocking: the door is closed: ask an administrator to open it");
}

}  // namespace
}  // namespace tavrin::service::root
