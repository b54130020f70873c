// Link measurement over real loopback endpoints: the prober against the probe protocol's handler,
// its reconnects, the supervisor's bookkeeping of members, the rejoin requests, and the local
// sightings written to a real state store.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/probe.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/links/link_kind.hpp"
#include "tavrin/service/links/links.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::links {
namespace {

using namespace std::chrono_literals;
using network::Task;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An endpoint that finds its peers in an address book the test fills.
struct Dialler {
  // The book is shared between the test and the endpoint, so an address set after the bind is
  // still found by a later connection attempt.
  std::shared_ptr<network::AddressBook> book = std::make_shared<network::AddressBook>();
  std::shared_ptr<network::Endpoint> endpoint;
  explicit Dialler(asio::any_io_executor ex) {
    network::EndpointConfig config{
        network::NodeKey::generate(), test_support::loopback(), {}, book, {}, {}, nullptr};
    auto ep = network::Endpoint::bind(std::move(ex), std::move(config));
    // A constructor cannot return an error, so a failed bind is recorded here and leaves
    // `endpoint` null; each test checks it before going on.
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
    if (ep) endpoint = *ep;
  }
};

std::vector<std::string> probe_only() { return {std::string(network::kAlpnProbe)}; }

// Needs a dialler whose bind succeeded, because the endpoint is dereferenced for its id. The parts
// not set here, such as the store and the gossip sender, keep their defaults.
LinkParts parts_for(const Dialler& a, const std::shared_ptr<status::StatusPart>& views,
                    std::shared_ptr<network::MemberSet> members) {
  LinkParts parts;
  parts.self = a.endpoint->id();
  parts.views = views;
  parts.members = std::move(members);
  parts.endpoint = a.endpoint;
  parts.interval = 1s;
  return parts;
}

std::optional<status::MeasuredLink> link_of(const status::StatusPart& views, const NodeId& id) {
  // The entry is copied out inside the callback, so the caller never holds a reference into a map
  // that a running prober goes on changing.
  return views.links.with([&](const auto& links) -> std::optional<status::MeasuredLink> {
    auto it = links.find(id);
    if (it == links.end()) return std::nullopt;
    return it->second;
  });
}

// Polls until the condition holds, for at most `limit`.
Task<bool> eventually(std::function<bool()> condition, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  // The condition comes before the deadline: one that already holds returns without a sleep, and
  // one that comes true during the last sleep still counts. A call may therefore overrun `limit`
  // by about one 50 ms poll.
  while (!condition()) {
    if (Clock::now() > end) co_return false;
    // Suspends the coroutine instead of blocking the thread, so the probers and the router on the
    // same executor can run between two checks.
    co_await network::sleep_for(50ms);
  }
  co_return true;
}

// Answers the first connection's ping and bandwidth probe, then nothing more (its next ping times
// out) and keeps the reason the prober closed it with; later connections get the real handler.
class StallingProbes : public network::ProtocolHandler {
 public:
  // Counts every connection, the stalled first one included, so 2 means that the prober has
  // connected again.
  int accepted = 0;
  // Stays empty until the first connection has closed with a reason to read, which tells "not
  // closed yet" from a wrong reason.
  std::optional<std::string> first_close_reason;

  Task<Result<void>> accept(network::Connection connection) override {
    // The count goes up before the comparison, so connection 1 falls through to the stalling part
    // and 2 onwards get the real handler. That temporary handler lives until the awaited accept
    // has finished.
    if (++accepted > 1) co_return co_await network::ProbeHandler().accept(connection);
    // One stream carries the ping and one the bandwidth probe. Answering both lets a complete
    // first sample be written before the stall begins.
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await connection.accept_stream();
      if (!stream) co_return Result<void>{};
      co_await network::answer_probe_stream(std::move(*stream));
    }
    // No further stream is accepted from here on, so the next ping goes unanswered. The reason can
    // only be read once the connection has closed, hence the wait before `close_info`.
    co_await connection.wait_closed();
    if (auto info = connection.close_info()) first_close_reason = info->reason;
    co_return Result<void>{};
  }
  std::string debug() const override { return "StallingProbes"; }
};

TEST(Prober, WritesASampleAndConnectsAgainAfterAFailedPing) {
  // The two waits in the body add up to 50 s at most, which fits in the 60 s passed to
  // `run_async`.
  test_support::run_async(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Dialler a(ex);
        auto b = test_support::bind_loopback(
            ex, {network::NodeKey::generate(), 0, probe_only(), {}, {}});
        CO_ASSERT_TRUE(a.endpoint && b);
        // The address is known before the prober starts, so its first attempt can succeed and
        // connection 1 is the stalled one.
        a.book->set(test_support::direct_address(*b));
        network::Router router(b);
        // Held by its concrete type, because the test reads the counter and the close reason while
        // the router uses the same object.
        auto handler = std::make_shared<StallingProbes>();
        router.add(std::string(network::kAlpnProbe), handler);
        router.spawn();

        auto views = std::make_shared<status::StatusPart>();
        auto members =
            std::make_shared<network::MemberSet>(std::vector<NodeId>{a.endpoint->id(), b->id()});
        TaskGroup probers(ex, log_unless_cancelled);
        probers.spawn(run_prober(parts_for(a, views, members), b->id()));

        // The first tick pings and probes the bandwidth; loopback is no interface of a known kind.
        const bool sampled =
            co_await eventually([&] { return link_of(*views, b->id()).has_value(); }, 20s);
        EXPECT_TRUE(sampled);
        // The checks below dereference the sample, so they run only when one arrived; the closing
        // steps run either way.
        if (sampled) {
          const auto first = *link_of(*views, b->id());
          EXPECT_TRUE(first.sample.peer.has_value() &&
                      first.sample.peer->ed25519_public_key ==
                          Bytes(b->id().bytes.begin(), b->id().bytes.end()));
          EXPECT_EQ(first.sample.kind, v1::LINK_KIND_UNSPECIFIED);
          EXPECT_GT(first.sample.rtt_ms, 0.0f);
          EXPECT_GT(first.sample.bandwidth_mbps, 0.0f);

          // The unanswered ping closes the connection with "probing again"; the prober connects
          // again and its samples go on, keeping the measured bandwidth.
          const bool again = co_await eventually(
              [&] {
                auto now = link_of(*views, b->id());
                // A newer `measured` is needed as well as the second connection: the first sample
                // may still be in the map, and would otherwise pass for a new one.
                return handler->accepted >= 2 && handler->first_close_reason && now &&
                       now->measured > first.measured;
              },
              30s);
          EXPECT_TRUE(again) << handler->accepted << " connections";
          EXPECT_EQ(handler->first_close_reason.value_or(""), kProbingAgain);
          // Exact equality is meant, since the figure is carried over to the later samples; a
          // bandwidth measured afresh would hardly match to the last bit.
          EXPECT_EQ(link_of(*views, b->id())->sample.bandwidth_mbps, first.sample.bandwidth_mbps);
        }
        // The prober ends before the router and the endpoint do, so it does not meet their closing
        // as a lost connection and try to connect again.
        co_await probers.close();
        co_await router.shutdown();
        a.endpoint->close();
      },
      60s);
}

TEST(Prober, ConnectsAgainAfterTheWaitWhenThePeerCannotBeReached) {
  test_support::run_async(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Dialler a(ex);
        auto b = test_support::bind_loopback(
            ex, {network::NodeKey::generate(), 0, probe_only(), {}, {}});
        CO_ASSERT_TRUE(a.endpoint && b);
        network::Router router(b);
        router.add(std::string(network::kAlpnProbe), std::make_shared<network::ProbeHandler>());
        // The peer listens from the start, so the missing address is the only thing that makes the
        // first attempt fail.
        router.spawn();

        auto views = std::make_shared<status::StatusPart>();
        auto members =
            std::make_shared<network::MemberSet>(std::vector<NodeId>{a.endpoint->id(), b->id()});
        TaskGroup probers(ex, log_unless_cancelled);
        // Taken before the prober starts, so the time checked at the end covers the failed attempt
        // and the whole wait after it.
        const auto start = Clock::now();
        probers.spawn(run_prober(parts_for(a, views, members), b->id()));
        // Nobody knows where the peer is yet: the first attempt fails, and the next comes only
        // after the wait of 5P (10 s with a 1-second interval).
        co_await network::sleep_for(1s);
        a.book->set(test_support::direct_address(*b));
        const bool sampled =
            co_await eventually([&] { return link_of(*views, b->id()).has_value(); }, 40s);
        EXPECT_TRUE(sampled);
        // One second of slack under the 10 s wait. A prober that tried again as soon as the
        // address was set would be done little more than 1 s after the start and fail here.
        EXPECT_GE(Clock::now() - start, 9s);
        co_await probers.close();
        co_await router.shutdown();
        a.endpoint->close();
      },
      60s);
}

std::vector<network::Relay> one_relay(std::string url) {
  std::vector<network::Relay> v;
  v.push_back(network::Relay{std::move(url), std::nullopt});
  return v;
}

// Carries a relay URL and no direct address, so the dialler has only the relay to reach the peer
// through.
network::NodeAddr relayed_to(const NodeId& id, const std::string& url) {
  network::NodeAddr a;
  a.id = id;
  a.relay_urls.push_back(url);
  return a;
}

TEST(LinkKindOfConnection, ARelayedPathIsARelayLinkWhateverTheInterfaces) {
  test_support::Program relay(
      std::string(TAVRIN_BINARY_DIR) + "/tests/standins/relay/tavrin-relay-standin",
      {"--listen", "127.0.0.1:0"}, {});
  // The plain assertion works here because this is the test body itself; inside the coroutine the
  // CO_ form is needed, as a coroutine cannot use a bare return.
  ASSERT_TRUE(relay.wait_for("listening", 20s)) << relay.err;
  const std::string url = "http://127.0.0.1:" + test_support::line_after(relay.out, "listening ");
  test_support::run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a =
        test_support::bind_loopback(ex, {network::NodeKey::generate(), 0, {}, one_relay(url), {}});
    auto b = test_support::bind_loopback(
        ex, {network::NodeKey::generate(), 0, probe_only(), one_relay(url), {}});
    CO_ASSERT_TRUE(a && b);
    // Both ends wait for their relay before the dial, since a relayed connection needs the two of
    // them to be there.
    EXPECT_TRUE(co_await a->wait_relay(5s));
    EXPECT_TRUE(co_await b->wait_relay(5s));
    network::Router router(b);
    router.add(std::string(network::kAlpnProbe), std::make_shared<network::ProbeHandler>());
    router.spawn();
    // Both ends sit on the loopback interface; only the path tells the kind.
    auto relayed = co_await a->connect(relayed_to(b->id(), url), std::string(network::kAlpnProbe));
    CO_ASSERT_TRUE(relayed);
    EXPECT_TRUE(relayed->via_relay());
    // The same local address is passed for the direct connection further down, so the differing
    // results can come only from the path.
    EXPECT_EQ(link_kind(*relayed, a->local_addr()), v1::LINK_KIND_RELAY);
    auto direct =
        co_await a->connect(test_support::direct_address(*b), std::string(network::kAlpnProbe));
    CO_ASSERT_TRUE(direct);
    EXPECT_EQ(link_kind(*direct, a->local_addr()), v1::LINK_KIND_UNSPECIFIED);
    relayed->close(0, "done");
    direct->close(0, "done");
    co_await router.shutdown();
    a->close();
  });
}

// A gossip sending half that records the join requests.
class RecordingSender : public network::GossipSender {
 public:
  // One entry per call, so the number of requests can be checked as well as the members that each
  // one names.
  std::vector<std::vector<NodeId>> joins;
  Task<Result<void>> broadcast(Bytes) override { co_return Result<void>{}; }
  void join_peers(std::vector<NodeId> peers) override { joins.push_back(std::move(peers)); }
};

// Sets only the peer and the time; the round trip, bandwidth and kind keep their defaults, which
// these tests do not look at.
status::MeasuredLink measured_at(const NodeId& id, SteadyTime at) {
  status::MeasuredLink link;
  link.sample.peer = v1::NodeId{Bytes(id.bytes.begin(), id.bytes.end())};
  link.measured = at;
  return link;
}

TEST(LinkSupervisor, DropsTheProberAndSampleOfAMemberThatLeft) {
  test_support::run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Dialler a(ex);
    CO_ASSERT_TRUE(a.endpoint);
    const NodeId x = network::NodeKey::generate().id(), y = network::NodeKey::generate().id();
    auto members =
        std::make_shared<network::MemberSet>(std::vector<NodeId>{a.endpoint->id(), x, y});
    auto views = std::make_shared<status::StatusPart>();
    {
      LinkSupervisor supervisor(parts_for(a, views, members));
      co_await supervisor.pass();
      auto probed = supervisor.probed();
      std::vector<NodeId> both{x, y};
      // The ids come from random keys, so their order differs from run to run; the expected list
      // is sorted to match the order `probed` gives.
      std::sort(both.begin(), both.end());
      EXPECT_EQ(probed, both);  // this node is no peer of its own

      // The samples are written by hand: nothing listens under these two ids and the address book
      // is empty, so their probers have nothing to measure.
      views->links.with([&](auto& links) {
        links[x] = measured_at(x, Clock::now());
        links[y] = measured_at(y, Clock::now());
      });
      members->remove(x);
      co_await supervisor.pass();
      EXPECT_EQ(supervisor.probed(), std::vector<NodeId>{y});
      EXPECT_FALSE(link_of(*views, x).has_value());
      // The sample of y must survive, which shows that the pass drops entries by membership and
      // does not clear the map.
      EXPECT_TRUE(link_of(*views, y).has_value());
    }
    a.endpoint->close();
  });
}

TEST(LinkSupervisor, RejoinListTakesFreshLinksWithStaleTelemetry) {
  // Both clocks are fixed values handed to the function, so limits can be tested to the
  // millisecond without waiting. The steady one times links and requests, the Unix one telemetry;
  // the added hour keeps the subtracted times above zero.
  const auto now = Clock::time_point{} + 1h;
  const std::int64_t now_ms = 1'700'000'000'000;
  std::vector<NodeId> ids;
  for (int i = 0; i < 8; ++i) {
    NodeId id;
    // The first byte rises with the index, so the ids differ and sort in the order of the cases.
    id.bytes[0] = static_cast<std::uint8_t>(i + 1);
    ids.push_back(id);
  }
  std::map<NodeId, v1::Telemetry> telemetry;
  std::map<NodeId, status::MeasuredLink> links;
  std::map<NodeId, SteadyTime> rejoined;
  auto told = [&](int i, std::int64_t age_ms) { telemetry[ids[i]].unix_ms = now_ms - age_ms; };
  // 0: telemetry 11 s old, link 1 s old: asked.
  links[ids[0]] = measured_at(ids[0], now - 1s);
  told(0, 11'000);
  // 1: telemetry exactly 10 s old: not stale.
  links[ids[1]] = measured_at(ids[1], now - 1s);
  told(1, 10'000);
  // 2: no telemetry at all: asked.
  links[ids[2]] = measured_at(ids[2], now - 1s);
  // 3: a link of 5 x 1 s + 2 s is no longer fresh.
  links[ids[3]] = measured_at(ids[3], now - 7s);
  told(3, 60'000);
  // 4: no link: never asked.
  told(4, 60'000);
  // 5: asked 15 s ago: not yet; 6: asked a little more than 15 s ago: again.
  links[ids[5]] = measured_at(ids[5], now);
  // This member has a fresh link and no telemetry, so only the earlier request holds it back. At
  // exactly 15 s it still waits; one millisecond more, as in case 6, makes it due.
  rejoined[ids[5]] = now - 15s;
  links[ids[6]] = measured_at(ids[6], now);
  rejoined[ids[6]] = now - 15001ms;
  // 7: a link just short of the freshness limit.
  links[ids[7]] = measured_at(ids[7], now - 6999ms);
  EXPECT_EQ(rejoin_list(ids, telemetry, links, rejoined, now, now_ms, 1s),
            (std::vector<NodeId>{ids[0], ids[2], ids[6], ids[7]}));
}

TEST(LinkSupervisor, AsksTheGossipLayerToJoinAtMostEveryFifteenSeconds) {
  test_support::run_async([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Dialler a(ex);
    CO_ASSERT_TRUE(a.endpoint);
    const NodeId x = network::NodeKey::generate().id(), quiet = network::NodeKey::generate().id();
    auto members =
        std::make_shared<network::MemberSet>(std::vector<NodeId>{a.endpoint->id(), x, quiet});
    auto views = std::make_shared<status::StatusPart>();
    views->links.with([&](auto& links) {
      links[x] = measured_at(x, Clock::now());
      links[quiet] = measured_at(quiet, Clock::now());
    });
    views->telemetry.with([&](auto& telemetry) {
      // Both members have fresh links, and 11 s is past the 10 s limit for telemetry, so only x is
      // due.
      telemetry[x].unix_ms = now_unix_ms() - 11'000;
      telemetry[quiet].unix_ms = now_unix_ms();
    });
    // Without a gossip subscription nobody is asked, and the member stays due.
    auto sender = std::make_shared<RecordingSender>();
    std::shared_ptr<network::GossipSender> wired;
    auto parts = parts_for(a, views, members);
    // Reads `wired` at each call and does not copy it, so the sender can be plugged in between two
    // passes. `wired` is declared before the supervisor and so outlives it.
    parts.sender = [&wired] { return wired; };
    {
      LinkSupervisor supervisor(parts);
      co_await supervisor.pass();
      wired = sender;
      co_await supervisor.pass();
      co_await supervisor.pass();
      // A single request for x proves both rules: had the pass without a sender counted as asking,
      // the second pass would have stayed silent, and without the 15 s limit the third would have
      // asked again.
      EXPECT_EQ(sender->joins, (std::vector<std::vector<NodeId>>{{x}}));
    }
    a.endpoint->close();
  });
}

TEST(LocalSightings, StoresTheAddressesOfMembersSeenNearby) {
  const unsigned short port = [] {
    asio::io_context io;
    // Port 0 makes the system pick an unused port; the socket closes when the lambda returns, so
    // the three discoveries can then share that number.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    return s.local_endpoint().port();
  }();
  test_support::TempFolder dir;
  test_support::run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    network::DiscoveryConfig config;
    config.port = port;
    config.interface_addr = asio::ip::make_address_v4("127.0.0.1");
    config.interval = 100ms;
    auto key_a = network::NodeKey::generate(), key_b = network::NodeKey::generate();
    auto key_c = network::NodeKey::generate();
    auto da = network::LocalDiscovery::start(ex, key_a, config);
    auto db = network::LocalDiscovery::start(ex, key_b, config);
    auto dc = network::LocalDiscovery::start(ex, key_c, config);
    CO_ASSERT_TRUE(da && db && dc);
    // b and c announce the addresses of their endpoints; only b is a member.
    auto eb = network::Endpoint::bind(
        ex, {key_b, test_support::loopback(), {}, nullptr, probe_only(), {}, *db});
    auto ec = network::Endpoint::bind(
        ex, {key_c, test_support::loopback(), {}, nullptr, probe_only(), {}, *dc});
    CO_ASSERT_TRUE(eb && ec);
    auto store = device::open_state_store(dir.path);
    CO_ASSERT_TRUE(store);
    auto state = std::make_shared<device::StateStore>(std::move(*store));
    device::MemberRecord known;
    known.id = key_b.id();
    // A marker value: the record exists before any sighting and has no addresses, so a task that
    // rewrote it from scratch would lose this time.
    known.joined_unix_ms = 1234;
    CO_ASSERT_TRUE(device::save_member(*state, known));

    // Only what the sightings need is filled in; there is no endpoint, view or sender here, so
    // these parts would not do for a prober.
    LinkParts parts;
    parts.self = key_a.id();
    parts.members =
        std::make_shared<network::MemberSet>(std::vector<NodeId>{key_a.id(), key_b.id()});
    parts.store = state;
    parts.discovery = *da;
    TaskGroup task(ex, log_unless_cancelled);
    task.spawn(run_local_sightings(parts));

    // Loads the records from the store on every call, so it shows what has been saved and not what
    // the task holds in memory. A failed load looks like a missing record.
    auto record_of = [&](const NodeId& id) -> std::optional<device::MemberRecord> {
      auto all = device::load_members(*state);
      if (!all) return std::nullopt;
      for (auto& r : *all)
        if (r.id == id) return r;
      return std::nullopt;
    };
    const bool stored = co_await eventually(
        [&] {
          auto r = record_of(key_b.id());
          // The whole list is compared, so exactly one address must be stored, the one that b's
          // endpoint is bound to.
          return r && r->direct_addresses == std::vector<network::SocketAddr>{(*eb)->local_addr()};
        },
        20s);
    EXPECT_TRUE(stored);
    EXPECT_EQ(record_of(key_b.id())->joined_unix_ms, 1234);  // the rest of the record stays
    // Checked after b's address has arrived: c announces on the same port at the same interval,
    // but is not in the member set.
    EXPECT_FALSE(record_of(key_c.id()).has_value());
    // The task ends with the discovery's event stream.
    (*da)->close();
    // The group is empty once `run_local_sightings` has returned by itself; nothing here cancels
    // it.
    EXPECT_TRUE(co_await eventually([&] { return task.size() == 0; }, 10s));
    (*eb)->close();
    (*ec)->close();
    (*db)->close();
    (*dc)->close();
  });
}

}  // namespace
}  // namespace tavrin::service::links
