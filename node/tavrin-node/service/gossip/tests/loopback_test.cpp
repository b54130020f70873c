// Three members on loopback with the real QUIC endpoint and gossip layer: a signed Device message
// from one is applied by the others; a message whose signature is not its sender's is dropped.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <functional>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/protocol/signed_bytes.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::gossip;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace event = tavrin::service::status::event;

namespace {

const network::TopicId kTopic = [] {
  network::TopicId t{};
  t.fill(0x17);
  return t;
}();

// One member: its endpoint, gossip layer and router, its service parts on a store of its own, the
// receiver task and a listener of its events.
struct Node {
  network::NodeKey key = network::NodeKey::generate();
  test_support::TempFolder folder;
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<network::Router> router;
  std::shared_ptr<network::Gossip> gossip;
  GossipParts parts;
  std::shared_ptr<service::status::EventReceiver> events;
  std::vector<service::status::ServiceEvent> seen;
  std::unique_ptr<TaskGroup> tasks;
};

void start(Node& n, asio::any_io_executor ex, const std::shared_ptr<network::AddressBook>& book,
           const std::shared_ptr<network::MemberSet>& members) {
  auto endpoint = network::Endpoint::bind(
      ex, network::EndpointConfig{n.key, test_support::loopback(), {}, book, {}, {}, nullptr});
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  n.endpoint = *endpoint;
  book->set(test_support::direct_address(*n.endpoint));
  n.gossip = network::Gossip::create(n.endpoint);
  n.router = std::make_shared<network::Router>(n.endpoint);
  n.router->add(std::string(network::kAlpnGossip),
                std::make_shared<network::MembersOnly>(n.gossip, members));
  n.router->spawn();
  auto store = device::open_state_store(n.folder.path);
  ASSERT_TRUE(store) << store.error().message;
  n.parts.store = std::make_shared<device::StateStore>(std::move(*store));
  n.parts.members = members;
  n.parts.lookup = std::make_shared<network::AddressBook>();
  n.parts.events = std::make_shared<service::status::EventChannel>();
  n.parts.status = std::make_shared<service::status::StatusPart>();
  n.parts.announce = std::make_shared<service::status::Announce>(ex);
  n.events = n.parts.events->subscribe(ex);
  n.tasks = std::make_unique<TaskGroup>(ex);
}

void subscribe(Node& n, std::vector<NodeId> first_peers) {
  auto sub = n.gossip->subscribe(kTopic, std::move(first_peers));
  ASSERT_TRUE(sub) << sub.error().message;
  n.parts.sender = sub->sender;
  n.tasks->spawn(run_gossip_receiver(n.parts, sub->receiver));
}

// Reads the node's service events until `done` holds; false when the time ran out first.
network::Task<bool> events_until(Node& n, std::function<bool(const Node&)> done,
                                 std::chrono::seconds limit = 40s) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = [](Node& node, std::function<bool(const Node&)> d) -> network::Task<bool> {
    while (!d(node)) {
      auto e = co_await node.events->next();
      if (!e) co_return false;
      node.seen.push_back(std::move(*e));
    }
    co_return true;
  };
  auto r = co_await (loop(n, std::move(done)) || network::sleep_for(limit));
  co_return r.index() == 0 && std::get<0>(r);
}

template <class E>
std::size_t count_of(const Node& n) {
  std::size_t k = 0;
  for (const auto& e : n.seen) k += std::holds_alternative<E>(e);
  return k;
}

}  // namespace

TEST(GossipOverLoopback, MembersApplyASignedDeviceAndDropAForgery) {
  test_support::run_async(
      []() -> network::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::array<Node, 3> nodes;
        auto& [a, b, c] = nodes;
        auto book = std::make_shared<network::AddressBook>();
        // Each node has a member set of its own, as each device does.
        for (auto& n : nodes)
          start(n, ex, book,
                std::make_shared<network::MemberSet>(
                    std::vector<NodeId>{a.key.id(), b.key.id(), c.key.id()}));
        for (auto& n : nodes) {
          std::vector<NodeId> others;
          for (auto& o : nodes)
            if (&o != &n) others.push_back(o.key.id());
          subscribe(n, others);
        }
        // The author waits for both neighbours.
        CO_ASSERT_TRUE(co_await events_until(
            a, [](const Node& x) { return count_of<event::Neighbour>(x) >= 2; }));

        // A forgery: the envelope names `a` but a stranger signed it.
        const auto stranger = network::NodeKey::generate();
        v1::GossipPayload forged_payload;
        forged_payload.set_device().name = "impostor";
        v1::SignedGossip forged;
        forged.sender.emplace().ed25519_public_key.assign(a.key.id().bytes.begin(),
                                                          a.key.id().bytes.end());
        forged.unix_ms = now_unix_ms();
        forged.payload = forged_payload.encode_to_bytes();
        const auto signature =
            stranger.sign(protocol::gossip_signed_bytes(forged.unix_ms, forged.payload));
        forged.signature.assign(signature.begin(), signature.end());
        CO_ASSERT_TRUE(co_await a.parts.sender->broadcast(forged.encode_to_bytes()));

        // Then the real description, with an address that the others put in their address books.
        v1::GossipPayload device;
        auto& info = device.set_device();
        info.name = "workstation";
        info.direct_addresses = {network::socket_addr_text(a.endpoint->local_addr())};
        co_await broadcast_gossip(*a.parts.sender, a.key, device);

        for (Node* n : {&b, &c}) {
          CO_ASSERT_TRUE(co_await events_until(
              *n, [](const Node& x) { return count_of<event::Device>(x) >= 1; }));
          // Frames of a link arrive in order: the forgery came first and was dropped.
          EXPECT_EQ(n->parts.drops->count(DropCause::BadSignature), 1u);
          EXPECT_EQ(count_of<event::Device>(*n), 1u);
          EXPECT_EQ(device_of(*n->parts.status, a.key.id()).name, "workstation");
          auto addr = n->parts.lookup->find(a.key.id());
          CO_ASSERT_TRUE(addr);
          EXPECT_EQ(addr->direct, std::vector<network::SocketAddr>{a.endpoint->local_addr()});
          // The record is written in its turn on the store's writer, after the event.
          auto written = device::written_in_turn(
              *n->parts.store, [](const device::StateStore&) { return Result<void>{}; });
          CO_ASSERT_TRUE(co_await std::move(written));
          auto stored = device::load_members(*n->parts.store);
          CO_ASSERT_TRUE(stored);
          CO_ASSERT_EQ(stored->size(), 1u);
          EXPECT_EQ(stored->front().device.name, "workstation");
        }
        EXPECT_EQ(a.parts.drops->text(), "none");
        EXPECT_EQ(count_of<event::Device>(a), 0u);  // its own message does not come back

        for (auto& n : nodes) co_await n.tasks->close();
        for (auto& n : nodes) co_await n.router->shutdown();
      },
      60s, 300ms);
}
