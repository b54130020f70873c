/*
 * Runs several discoveries on one loopback port and follows a node through its whole life there:
 * announced with its address and user data, dialled by id alone, changed, and lost once its
 * discovery closes. Announcements take time to arrive, so the test polls or sleeps between a
 * change and its check.
 */
#include <boost/asio/this_coro.hpp>

#include "harness.hpp"
#include "tavrin/network/discovery.hpp"

namespace tavrin::network {
namespace {
using namespace testing;
using namespace std::chrono_literals;

// A discovery on loopback with a port of its own, so that parallel runs do not hear each other.
DiscoveryConfig loopback_discovery(unsigned short port) {
  DiscoveryConfig c;
  c.port = port;
  c.interface_addr = asio::ip::make_address_v4("127.0.0.1");
  // The short interval lets the polling loops below span several announcements.
  c.interval = 100ms;
  return c;
}

std::vector<std::string> probe_only() {
  return std::vector<std::string>(1, std::string(kAlpnProbe));
}

// Port 0 makes the system choose a free port; the socket closes on return, which frees the port
// for the discoveries.
unsigned short free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  return s.local_endpoint().port();
}

TEST(LocalDiscovery, AnnouncesFindsChangesAndForgets) {
  auto port = free_udp_port();
  run_async([port]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto key_a = NodeKey::generate();
    auto a = LocalDiscovery::start(ex, key_a, loopback_discovery(port));
    auto b = LocalDiscovery::start(ex, NodeKey::generate(), loopback_discovery(port));
    EXPECT_TRUE(a && b) << (a ? "" : a.error().message);
    if (!a || !b) co_return;
    // An endpoint bound with the discovery announces its address through it.
    EndpointConfig config{key_a, loopback(), {}, nullptr, probe_only(), {}, *a};
    auto ep = Endpoint::bind(ex, config);
    EXPECT_TRUE(ep);
    EXPECT_TRUE((*a)->set_user_data("door:Kitchen"));
    // One byte over the limit is refused, and the text set before must survive, as the next check
    // shows.
    EXPECT_FALSE((*a)->set_user_data(std::string(kMaxDiscoveryUserData + 1, 'x')));

    std::optional<DiscoveredNode> heard;
    // Waits at most 50 * 20 ms = 1 s, about ten announcements. An early one may lack the user
    // data, so hearing the node is not enough to stop.
    for (int i = 0; i < 50 && !(heard && heard->user_data); ++i) {
      co_await sleep_for(20ms);
      heard = (*b)->find(key_a.id());
    }
    EXPECT_TRUE(heard && heard->user_data == "door:Kitchen");
    if (heard) {
      EXPECT_EQ(heard->direct.size(), 1u);
      if (!heard->direct.empty()) {
        EXPECT_EQ(heard->direct[0], (*ep)->local_addr());
      }
    }
    auto first = co_await (*b)->next_event();
    EXPECT_TRUE(first && first->node.id == key_a.id());

    // A third endpoint dials by node id alone: the discovery gives the address.
    auto dialler_discovery =
        LocalDiscovery::start(ex, NodeKey::generate(), loopback_discovery(port));
    // Three intervals, so that the new discovery has heard the node before the dial needs its
    // address.
    co_await sleep_for(300ms);
    auto dialler = Endpoint::bind(
        ex,
        EndpointConfig{NodeKey::generate(), loopback(), {}, nullptr, {}, {}, *dialler_discovery});
    auto conn = co_await (*dialler)->connect(NodeAddr{key_a.id(), {}, {}}, std::string(kAlpnProbe));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);

    // An empty value withdraws the user data; the node itself must stay known.
    EXPECT_TRUE((*a)->set_user_data(std::nullopt));
    for (int i = 0; i < 50; ++i) {
      co_await sleep_for(20ms);
      heard = (*b)->find(key_a.id());
      if (heard && !heard->user_data) break;
    }
    EXPECT_TRUE(heard && !heard->user_data);

    (*a)->close();
    bool lost = false;
    // Events for earlier changes may still be queued ahead of the loss, so up to ten are read.
    for (int i = 0; i < 10 && !lost; ++i) {
      auto e = co_await (*b)->next_event();
      if (!e) break;
      lost = e->kind == DiscoveryEvent::Kind::lost && e->node.id == key_a.id();
    }
    EXPECT_TRUE(lost);
    EXPECT_FALSE((*b)->find(key_a.id()));
    (*b)->close();
    (*dialler_discovery)->close();
    (*ep)->close();
    (*dialler)->close();
  });
}

}  // namespace
}  // namespace tavrin::network
