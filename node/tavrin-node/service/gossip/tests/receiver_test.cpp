// The receiver task over a scripted event stream: neighbours, messages good and forged, lag, the
// end.
#include <gtest/gtest.h>

#include <deque>

#include "tavrin/common/time.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::gossip;
namespace event = tavrin::service::status::event;
namespace ge = tavrin::network::gossip_event;

namespace {

// Hands out the scripted events, then ends the stream.
struct ScriptedReceiver : network::GossipReceiver {
  // Taken from the front, so events arrive in the order they are written in the script.
  std::deque<network::GossipEvent> script;
  network::Task<std::optional<network::GossipEvent>> next() override {
    // The empty optional is the end of the stream. The receiver loop under test returns on it, so
    // a script always terminates the test.
    if (script.empty()) co_return std::nullopt;
    auto e = std::move(script.front());
    script.pop_front();
    co_return e;
  }
};

// Records what was broadcast.
struct ReceiverSender : network::GossipSender {
  network::Task<Result<void>> broadcast(Bytes message) override {
    // Recorded before the failure is returned, so a test can read the bytes although every
    // broadcast fails.
    sent.push_back(std::move(message));
    co_return fail(ErrorKind::Unavailable, "no neighbour");
  }
  void join_peers(std::vector<NodeId>) override {}
  std::vector<Bytes> sent;
};

}  // namespace

TEST(GossipReceiver, HandlesEachEventInOrderUntilTheStreamEnds) {
  test_support::TempFolder folder;
  const auto self = network::NodeKey::generate();
  const auto peer = network::NodeKey::generate();
  // Left out of the member set below, so a message it signs must be refused even when a member
  // delivers it.
  const auto stranger = network::NodeKey::generate();
  // Set after the receiver and the announcement have both finished, so the check after run_async
  // fails if the coroutine left early.
  bool announced = false;
  std::vector<service::status::ServiceEvent> seen;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    GossipParts parts;
    auto store = device::open_state_store(folder.path);
    CO_ASSERT_TRUE(store);
    parts.store = std::make_shared<device::StateStore>(std::move(*store));
    parts.members = std::make_shared<network::MemberSet>(std::vector<NodeId>{self.id(), peer.id()});
    parts.lookup = std::make_shared<network::AddressBook>();
    parts.events = std::make_shared<service::status::EventChannel>();
    parts.status = std::make_shared<service::status::StatusPart>();
    parts.announce = std::make_shared<service::status::Announce>(executor);
    // Subscribed before the receiver runs, since the test wants every event from the first
    // neighbour on.
    auto events = parts.events->subscribe(executor);

    v1::GossipPayload telemetry;
    // A small fixed value inside the payload, distinct from the envelope's signing time, so the
    // check on 42 shows that the payload itself was stored.
    telemetry.set_telemetry().unix_ms = 42;
    auto receiver = std::make_shared<ScriptedReceiver>();
    // Both signed messages name the peer as deliverer and differ only in the signer, so the
    // refusal of the second depends on who signed it. The two raw bytes do not decode as an
    // envelope, and the lag stands for seven messages lost at once.
    receiver->script = {
        ge::NeighbourUp{peer.id()},
        ge::Received{peer.id(), gossip_signed(peer, telemetry, now_unix_ms())},
        ge::Received{peer.id(), gossip_signed(stranger, telemetry, now_unix_ms())},
        ge::Received{peer.id(), Bytes{0x01, 0x02}},
        ge::Lagged{7},
        ge::NeighbourDown{peer.id()},
    };
    co_await run_gossip_receiver(parts, receiver);  // ends with the stream
    co_await parts.announce->wait();                // kept from the neighbour that came up
    announced = true;
    // Closed before draining, so that the loop ends after the queued events instead of waiting for
    // a fourth.
    events->close();
    while (auto e = co_await events->next()) seen.push_back(std::move(*e));
    EXPECT_EQ(parts.status->telemetry.copy().at(peer.id()).unix_ms, 42);
    EXPECT_EQ(parts.drops->count(DropCause::NotMember), 1u);
    EXPECT_EQ(parts.drops->count(DropCause::Decode), 1u);
    // A lag adds its whole number to the count, not one per lag event.
    EXPECT_EQ(parts.drops->count(DropCause::Skipped), 7u);
  });
  EXPECT_TRUE(announced);
  // Six script entries give three events: up, telemetry, down. The two refused messages and the
  // lag only show in the drop counts.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::get<event::Neighbour>(seen[0]).up);
  EXPECT_EQ(std::get<event::Telemetry>(seen[1]).id, peer.id());
  EXPECT_FALSE(std::get<event::Neighbour>(seen[2]).up);
}

TEST(BroadcastGossip, SignsNowAndSwallowsAFailedBroadcast) {
  const auto key = network::NodeKey::generate();
  ReceiverSender sender;
  // Lower end of the window in which the signing time must fall. Both ends are inclusive, because
  // the whole test can run within one millisecond.
  const auto before = now_unix_ms();
  test_support::run_async([&]() -> network::Task<void> {
    v1::GossipPayload leave;
    leave.set_leave();
    co_await broadcast_gossip(sender, key, leave);
  });
  ASSERT_EQ(sender.sent.size(), 1u);
  // The set holds only this key, so passing also proves who signed the bytes.
  auto verified = verify_gossip(sender.sent[0], network::MemberSet({key.id()}));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(verified->payload.has_leave());
  EXPECT_GE(verified->unix_ms, before);
  EXPECT_LE(verified->unix_ms, now_unix_ms());
}
