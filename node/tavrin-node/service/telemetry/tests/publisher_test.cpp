// The telemetry publisher's passes driven by hand with a fixed computer and a chosen clock: when
// the description is announced, what the telemetry carries, and the budget put in force.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <future>
#include <stdexcept>

#include "tavrin/service/telemetry/publisher.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service;
using namespace tavrin::service::telemetry;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// A computer of fixed figures; `pressured` is what the computer's own use leaves of an offer.
struct FakeMachine : Machine {
  // With 10 GiB available, these two figures give the numbers the tests expect: 6 GiB in use, and
  // 8 GiB offered when no budget is set, half of the total.
  std::uint64_t total = 16 * kGiB;
  std::uint64_t available = 10 * kGiB;
  std::optional<std::uint64_t> pressured;
  void refresh() override {}
  // A percentage, while the telemetry carries a fraction: 40 here is expected as a `cpu_load` of
  // 0.4.
  double cpu_percent() const override { return 40; }
  std::uint64_t memory_total() const override { return total; }
  std::uint64_t memory_available() const override { return available; }
  float owner_load() override { return 0.25f; }
  v1::ThermalState thermal() override { return v1::THERMAL_STATE_FAIR; }
  std::optional<v1::PowerState> power() override { return std::nullopt; }
  // Left unset, `pressured` lets the offer through whole. Set to 3 GiB, it cuts an offer of 8 GiB
  // to 3 GiB, and it can never raise one.
  std::uint64_t under_pressure(std::uint64_t offered) override {
    return pressured ? std::min(offered, *pressured) : offered;
  }
  std::uint64_t free_disk(const std::filesystem::path&) override { return 123; }
  std::optional<v1::GpuUse> gpu(std::uint64_t) override { return std::nullopt; }
};

v1::Accelerator accelerator(v1::Backend backend, std::uint64_t bytes) {
  v1::Accelerator a;
  a.backend = backend;
  a.memory_bytes = bytes;
  return a;
}

// The service's side: the views and values the publisher reads, and what it published.
struct Service {
  // Declared ahead of `announce`, which takes its executor while the members are being built. The
  // publisher's passes do not run here: `pass()` drives them through `run_async`.
  boost::asio::io_context io;
  status::StatusPart status;
  status::Announce announce{io.get_executor()};
  status::EventChannel events;
  status::Named<Budget> budget{"budget"};
  status::Named<std::vector<v1::Accelerator>> found_gpus{"found gpus"};
  status::Named<std::optional<v1::DeviceInfo>> remeasured{"remeasured"};
  std::atomic<bool> handing_away{false};
  NodeId id{{7}};
  std::vector<v1::StageLoad> stages;
  std::string certificate, app_version;
  std::optional<UpdateInstall> updating;
  EndpointAddresses addresses;
  WorkCounters work;
  StageLoadRecord recent;
  // Filled in order by the `publish` callback and emptied by `kinds()`, so it holds what was sent
  // since the last look.
  std::vector<v1::GossipPayload> published;

  // The callbacks capture `this` and read the members when they are called, so a test can change a
  // value after the publisher is built and have the next pass see it. The service must therefore
  // outlive each publisher made from these parts.
  TelemetryParts parts() {
    TelemetryParts p{.id = id,
                     .data = "/data",
                     .status = status,
                     .announce = announce,
                     .events = events,
                     .budget = budget,
                     .found_gpus = found_gpus,
                     .remeasured = remeasured,
                     .handing_away = handing_away};
    p.addresses = [this] { return addresses; };
    p.publish = [this](v1::GossipPayload payload) -> Task<void> {
      published.push_back(std::move(payload));
      co_return;
    };
    // The ceiling that GPU offers are measured against. At a share of one half, a single GPU can
    // offer 12 GiB at most.
    p.largest_gpu_memory = [] { return 24 * kGiB; };
    p.work = [this] { return work; };
    p.recent = &recent;
    p.stages = [this] { return stages; };
    p.app_version = [this] { return app_version; };
    p.updating = [this] { return updating; };
    p.office_certificate = [this] { return certificate; };
    return p;
  }
};

// A local date and time (2026-12-17, a Thursday) at `hour`:`minute`, `days` later.
std::tm local_at(int hour, int minute = 0, int days = 0) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 17 + days;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value leaves it to `mktime` to work out whether daylight saving applies, so the
  // hour asked for is the hour kept.
  t.tm_isdst = -1;
  std::mktime(&t);  // fills the weekday and the day of the year
  return t;
}

// The steady and Unix clocks move together by `since_start`, but the local time does not follow
// them: it stays at noon on the 17th unless the caller passes another. Tests that depend on the
// date or the hour must pass both.
Moment at(std::chrono::milliseconds since_start, std::tm local = local_at(12)) {
  Moment m;
  // The hour's head start leaves room to subtract an age from the moment and still land after the
  // clock's epoch.
  m.steady = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + since_start;
  m.unix_ms = 1'800'000'000'000 + since_start.count();
  m.local = local;
  return m;
}

// One GPU entry, then the processor entry. The order matters, because the budget test looks for
// the processor at index 1.
v1::DeviceInfo start_description() {
  v1::DeviceInfo d;
  d.name = "desk";
  d.accelerators = {accelerator(v1::BACKEND_VULKAN, 8 * kGiB),
                    accelerator(v1::BACKEND_CPU, 8 * kGiB)};
  return d;
}

struct PublisherTest : ::testing::Test {
  // Declared before `publisher`, so it is destroyed after it. The publisher's callbacks point into
  // this object.
  Service s;
  // Not owned: it points at the computer that was moved into the publisher, and is valid only as
  // long as that publisher. It stays null in a test that builds its publisher without `start()`,
  // and `measure()` cannot be used there.
  FakeMachine* machine = nullptr;
  std::unique_ptr<Publisher> publisher;

  // Construction already takes in some of the service's state, such as the work counters that
  // today's tokens are counted from. What a test sets in `s` before this call can therefore mean
  // something different from the same change made after it.
  void start(v1::DeviceInfo device = start_description(),
             std::unique_ptr<FakeMachine> m = std::make_unique<FakeMachine>()) {
    // The address has to be taken before the pointer is moved into the publisher below.
    machine = m.get();
    publisher =
        std::make_unique<Publisher>(s.parts(), std::move(device), 1000ms, std::move(m), at(0ms));
  }
  // The telemetry of a reading of the computer on this thread.
  v1::Telemetry measure(const Moment& now) {
    // The steps are spelled out here instead of going through `pass()`: the publisher says what it
    // wants read, the computer is read, and the telemetry is built from the reading. The same
    // moment serves for both ends. Building it can still change shared state, such as lowering
    // `handing_away`.
    return publisher->telemetry_of(read_machine(*machine, publisher->reading_ask(now)), now);
  }
  // A tick's pass (or an announce wake's), run to its end.
  void pass(Moment now, bool woke = false) {
    // The coroutine refers to this call's own `woke` and `now`, so it has to finish before the
    // function returns.
    test_support::run_async([&]() -> Task<void> { co_await publisher->pass(woke, now); });
  }
  // Returns the kinds in the order they were published and clears the record. A bare call to it in
  // a test throws away what earlier passes sent, so that the next check sees one pass only.
  std::vector<std::size_t> kinds() {
    std::vector<std::size_t> out;
    for (const auto& p : s.published) out.push_back(p.kind.index());
    s.published.clear();
    return out;
  }
};

constexpr std::size_t kT = v1::GossipPayload::kTelemetry;
constexpr std::size_t kD = v1::GossipPayload::kDevice;

}  // namespace

TEST_F(PublisherTest, FirstPassAnnouncesThenTelemetryEveryTick) {
  s.addresses.direct = {network::SocketAddr(boost::asio::ip::make_address("0.0.0.0"), 4000),
                        network::SocketAddr(boost::asio::ip::make_address("192.168.1.5"), 4000),
                        network::SocketAddr(boost::asio::ip::make_address("fe80::1"), 4001),
                        network::SocketAddr(boost::asio::ip::make_address("::"), 4001)};
  // The description has room for one relay, and the first in the list is the one expected.
  s.addresses.relays = {"https://relay.example", "https://second.example"};
  // Subscribed before the first pass, because the events of both passes are read back from it
  // further down.
  auto events = s.events.subscribe(s.io.get_executor());
  start();
  pass(at(0ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));  // own entry missing: announced first
  const auto stored = s.status.devices.with([&](const auto& d) { return d.at(s.id); });
  EXPECT_EQ(stored.direct_addresses,
            (std::vector<std::string>{"192.168.1.5:4000", "[fe80::1]:4001"}));
  EXPECT_EQ(stored.relay_url, "https://relay.example");
  EXPECT_EQ(stored.name, "desk");
  EXPECT_TRUE(s.status.telemetry.with([&](const auto& t) { return t.contains(s.id); }));
  pass(at(1000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kT}));
  // The events: device, telemetry, telemetry.
  std::vector<std::size_t> seen;
  test_support::run_async([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) seen.push_back((co_await events->next())->index());
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0, 0}));

  // An own entry that vanished from the table, a new address or a new relay: announced at once.
  s.status.devices.set({});
  // Emptying the table is enough to bring on an announcement, though nothing in the description
  // itself has changed.
  pass(at(2000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  s.addresses.direct.pop_back();  // the unspecified one was never announced: no change
  pass(at(3000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kT}));
  // Takes away `fe80::1`, which had been announced, so the list shrinks to one address and counts
  // as changed.
  s.addresses.direct.pop_back();
  pass(at(4000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  s.addresses.relays.clear();
  pass(at(5000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  EXPECT_EQ(publisher->announced().relay_url, "");
}

TEST_F(PublisherTest, AnnounceWakePublishesTheDescriptionOnly) {
  start();
  pass(at(0ms));
  kinds();
  // Between two ticks, a wake sends the description although no field differs, and leaves the
  // telemetry to the next tick.
  pass(at(300ms), /*woke=*/true);
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD}));
  pass(at(1000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kT}));
}

TEST_F(PublisherTest, AFailedBroadcastIsDropped) {
  int tries = 0;
  auto parts = s.parts();
  parts.publish = [&](v1::GossipPayload) -> Task<void> {
    ++tries;
    throw std::runtime_error("no neighbours");
    // Never reached, but its presence makes the lambda a coroutine. The exception then comes out
    // where the publisher awaits the broadcast, as a real failed send would, and not at the plain
    // call.
    co_return;
  };
  publisher = std::make_unique<Publisher>(std::move(parts), start_description(), 1000ms,
                                          std::make_unique<FakeMachine>(), at(0ms));
  pass(at(0ms));
  // The first failure must not end the pass, or the telemetry would not have been tried and the
  // count would be 1.
  EXPECT_EQ(tries, 2);  // the description and the telemetry, each tried once
  // The node's own entry in the table does not depend on the broadcast getting through.
  EXPECT_TRUE(s.status.telemetry.with([&](const auto& t) { return t.contains(s.id); }));
  pass(at(1000ms));
  EXPECT_EQ(tries, 3);  // the description is not tried again before its time
}

TEST_F(PublisherTest, SixtyQuietTicksAnnounceAgain) {
  start();
  pass(at(0ms));
  kinds();
  // The pass at 0 ms made the announcement, so ticks 1 to 59 carry telemetry alone and the
  // sixtieth announces again. `kinds()` has to run every time round, or the messages of earlier
  // ticks would pile up in the comparison.
  for (int i = 1; i < 60; ++i) {
    pass(at(i * 1000ms));
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{kT})) << "tick " << i;
  }
  pass(at(60'000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  // The count starts over with the announcement, which puts the next one due without a change
  // another sixty ticks away.
  EXPECT_EQ(publisher->ticks(), 0u);
}

TEST_F(PublisherTest, ChangedFieldsAnnouncedInTheSamePass) {
  start();
  pass(at(0ms));
  kinds();
  std::chrono::milliseconds t = 0ms;
  // Moves the clock on by one second, runs one pass and hands back only what that pass sent. The
  // test makes seven such ticks, far fewer than sixty, so every announcement here comes from a
  // changed field and not from the regular repeat.
  auto tick = [&] {
    t += 1000ms;
    pass(at(t));
    return kinds();
  };
  const std::vector<std::size_t> announced{kD, kT}, quiet{kT};

  s.certificate = "-----BEGIN CERTIFICATE-----";
  EXPECT_EQ(tick(), announced);
  EXPECT_EQ(publisher->announced().office_certificate, s.certificate);
  s.app_version = "1.4.0";
  EXPECT_EQ(tick(), announced);
  s.updating = UpdateInstall{"1.5.0", 1000};
  EXPECT_EQ(tick(), announced);
  EXPECT_EQ(publisher->announced().updating_to, "1.5.0");
  EXPECT_EQ(publisher->announced().updating_since_unix_ms, 1000);
  s.updating->since_unix_ms = 2000;  // the same version: waits for the next announcement
  EXPECT_EQ(tick(), quiet);
  EXPECT_EQ(publisher->announced().updating_since_unix_ms, 1000);
  s.updating.reset();
  EXPECT_EQ(tick(), announced);
  EXPECT_EQ(publisher->announced().updating_to, "");
  EXPECT_EQ(publisher->announced().updating_since_unix_ms, 0);

  v1::DeviceInfo remeasured;
  // A marker: only the accelerators and the measured speeds are meant to be taken over, so the
  // announced name must still be "desk" afterwards.
  remeasured.name = "not used";
  remeasured.accelerators = {accelerator(v1::BACKEND_CUDA, 12 * kGiB)};
  remeasured.measured_disk_read_mbps = 900;
  s.remeasured.set(remeasured);
  EXPECT_EQ(tick(), announced);
  // The pass empties the slot as it uses the value. One new measurement thus leads to one
  // announcement, and the last tick of the test is quiet.
  EXPECT_FALSE(s.remeasured.copy());  // taken
  EXPECT_EQ(publisher->announced().accelerators, remeasured.accelerators);
  EXPECT_FLOAT_EQ(publisher->announced().measured_disk_read_mbps, 900);
  EXPECT_EQ(publisher->announced().name, "desk");
  EXPECT_EQ(tick(), quiet);
}

TEST_F(PublisherTest, BudgetSetsTheAcceleratorsOffered) {
  // The processor entry of 64 GiB is there to be passed over. The processor offered is the one of
  // 8 GiB from the node's own description.
  s.found_gpus.set({accelerator(v1::BACKEND_VULKAN, 8 * kGiB),
                    accelerator(v1::BACKEND_CPU, 64 * kGiB),
                    accelerator(v1::BACKEND_CUDA, 32 * kGiB)});
  start();
  pass(at(0ms));  // no budget at spawn and none now: the description keeps its accelerators
  EXPECT_EQ(publisher->announced().accelerators, start_description().accelerators);
  kinds();

  v1::Budget keep;
  // Keeping the GPU outweighs the share: both GPUs stay listed but offer 0 bytes, not half.
  keep.keep_gpu = true;
  keep.gpu_share = 0.5f;
  s.budget.set(keep);
  pass(at(1000ms));
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  auto offered = publisher->announced().accelerators;
  ASSERT_EQ(offered.size(), 3u);  // the found GPUs, then the announced processor entry
  EXPECT_EQ(offered[0].backend, v1::BACKEND_VULKAN);
  EXPECT_EQ(offered[0].memory_bytes, 0u);
  EXPECT_EQ(offered[1].backend, v1::BACKEND_CUDA);
  EXPECT_EQ(offered[1].memory_bytes, 0u);
  EXPECT_EQ(offered[2], start_description().accelerators[1]);
  EXPECT_TRUE(publisher->announced().budget.has_value());

  // A share of a half: each GPU offers at most half of the largest GPU's memory (24 GiB).
  v1::Budget half;
  half.gpu_share = 0.5f;
  s.budget.set(half);
  pass(at(2000ms));
  offered = publisher->announced().accelerators;
  // The limit is 24 × 0.5 = 12 GiB. This GPU has 8 GiB, which is below it, so it offers
  // everything; the other has 32 GiB and is held to 12.
  EXPECT_EQ(offered[0].memory_bytes, 8 * kGiB);
  EXPECT_EQ(offered[1].memory_bytes, 12 * kGiB);

  // Back to no budget: the whole GPU.
  s.budget.set(std::nullopt);
  // Going from a budget to none is itself a change, so the offers are worked out again, unlike in
  // the first pass, where there had been no budget at all.
  pass(at(3000ms));
  EXPECT_FALSE(publisher->announced().budget.has_value());
  // A whole share is still held to the largest GPU's memory: the smaller of 32 and 24 GiB.
  EXPECT_EQ(publisher->announced().accelerators[1].memory_bytes, 24 * kGiB);
}

TEST(GpuShare, Factor) {
  v1::Budget b;
  EXPECT_DOUBLE_EQ(gpu_share_factor(std::nullopt, local_at(12)), 1.0);
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(12)), 1.0);  // 0 means the whole GPU
  // A share above 1 counts as the whole GPU, so an offer is never scaled beyond the memory there
  // is.
  b.gpu_share = 1.5f;
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(12)), 1.0);
  b.gpu_share = 0.25f;
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(12)), 0.25);
  b.hours.push_back({});
  // Minutes are counted from midnight, so the window runs from 480 to 600. Noon is 720 and falls
  // outside it; nine o'clock is 540 and falls inside. The weekdays are left at their default,
  // which does not shut out the Thursday used here.
  b.hours[0].start_minute = 8 * 60;
  b.hours[0].end_minute = 10 * 60;
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(12)), 0.0);  // outside its hours
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(9)), 0.25);
  // A pause wins even inside the permitted hours.
  b.paused = true;
  EXPECT_DOUBLE_EQ(gpu_share_factor(b, local_at(9)), 0.0);

  // Without a record of the largest GPU, each offers its share of its own memory.
  const auto out =
      accelerators_under_budget({accelerator(v1::BACKEND_VULKAN, 10 * kGiB)}, {}, 0.5, 0);
  // A largest-GPU figure of 0 means unknown, not a limit of zero: half of the GPU's own 10 GiB is
  // offered.
  EXPECT_EQ(out[0].memory_bytes, 5 * kGiB);
  // A double cannot hold this number exactly: it rounds up to 2^64, which no longer fits in 64
  // bits. A whole share therefore has to give the memory back unchanged and not by way of a
  // multiplication.
  EXPECT_EQ(accelerators_under_budget({accelerator(v1::BACKEND_VULKAN, UINT64_MAX)}, {}, 1.0, 0)[0]
                .memory_bytes,
            UINT64_MAX);
}

TEST_F(PublisherTest, LinksYoungerThanTheAgeLimit) {
  start();
  // The limit for a publisher started with an interval of 1000 ms.
  EXPECT_EQ(publisher->link_age_limit(), 7000ms);
  const Moment now = at(60'000ms);
  auto link = [&](std::uint8_t peer, std::chrono::milliseconds age) {
    status::MeasuredLink l;
    l.sample.peer = v1::NodeId{};
    l.sample.peer->ed25519_public_key = Bytes(32, peer);
    // The peer's number doubles as its round-trip time, so the checks below can tell which links
    // were kept.
    l.sample.rtt_ms = peer;
    l.measured = now.steady - age;
    return l;
  };
  // One link just under the limit, one exactly on it and one new. An age of 7000 ms is already too
  // old, so links 1 and 3 remain.
  s.status.links.set({{NodeId{{1}}, link(1, 6900ms)},
                      {NodeId{{2}}, link(2, 7000ms)},
                      {NodeId{{3}}, link(3, 0ms)}});
  const auto t = measure(now);
  ASSERT_EQ(t.links.size(), 2u);
  EXPECT_FLOAT_EQ(t.links[0].rtt_ms, 1);
  EXPECT_FLOAT_EQ(t.links[1].rtt_ms, 3);
}

TEST_F(PublisherTest, TelemetryFields) {
  // Set before `start()`, so these 500 tokens are the starting point: with the counter at 800
  // later, today's figure is 300.
  s.work = {500, 0, 0, 0};
  start();
  s.work.tokens = 800;
  s.stages.resize(1);
  const auto t = measure(at(0ms));
  ASSERT_TRUE(t.node.has_value());
  EXPECT_EQ(t.node->ed25519_public_key, Bytes(s.id.bytes.begin(), s.id.bytes.end()));
  EXPECT_EQ(t.unix_ms, at(0ms).unix_ms);
  EXPECT_FLOAT_EQ(t.cpu_load, 0.4f);
  EXPECT_FLOAT_EQ(t.owner_cpu_load, 0.25f);
  EXPECT_EQ(t.memory_used_bytes, 6 * kGiB);
  EXPECT_EQ(t.memory_offered_bytes, 8 * kGiB);  // no budget: half the memory
  EXPECT_EQ(t.thermal, v1::THERMAL_STATE_FAIR);
  EXPECT_FALSE(t.power.has_value());
  EXPECT_FALSE(t.gpu.has_value());
  EXPECT_EQ(t.tokens_today, 300u);
  EXPECT_EQ(t.disk_free_bytes, 123u);
  EXPECT_EQ(t.stages.size(), 1u);
  EXPECT_FALSE(t.fetching.has_value());
  EXPECT_FALSE(t.probe.has_value());

  // Half the memory, then limited by what the computer's own use leaves.
  machine->pressured = 3 * kGiB;
  EXPECT_EQ(measure(at(1000ms)).memory_offered_bytes, 3 * kGiB);
  machine->pressured.reset();
  v1::Budget paused;
  paused.paused = true;
  // A paused budget offers nothing, whatever amount of memory it names.
  paused.memory_bytes = 4 * kGiB;
  s.budget.set(paused);
  EXPECT_EQ(measure(at(2000ms)).memory_offered_bytes, 0u);
  v1::Budget more;
  more.memory_bytes = 64 * kGiB;  // above the computer's memory: all of it
  s.budget.set(more);
  EXPECT_EQ(measure(at(3000ms)).memory_offered_bytes, 16 * kGiB);
}

TEST_F(PublisherTest, HandingAwayOffersNothingUntilTheLastStageEnds) {
  start();
  s.stages.resize(2);
  s.handing_away = true;
  // Two stages are still loaded, so the offer is 0 and the flag stays up.
  EXPECT_EQ(measure(at(0ms)).memory_offered_bytes, 0u);
  EXPECT_TRUE(s.handing_away);
  s.stages.clear();
  // Building this telemetry notices that the stages are gone, lowers the flag and already offers
  // the usual half of 16 GiB.
  EXPECT_EQ(measure(at(1000ms)).memory_offered_bytes,
            8 * kGiB);  // in the same tick
  EXPECT_FALSE(s.handing_away);
  EXPECT_FALSE(handing_away_check(s.parts()));
}

// A computer whose reading is slow: it lasts until the service's loop has run other work, or gives
// up after a while (a loop held by the reading never runs it).
struct SlowMachine final : FakeMachine {
  std::promise<void> loop_ran;
  // Declared after `loop_ran`, because it is made from that promise during construction.
  std::future<void> ran = loop_ran.get_future();
  bool loop_went_on = false;
  // Blocks the thread it is called on for up to five seconds. If that were the loop's own thread,
  // the handler that sets the promise could not run; the wait would then time out and leave
  // `loop_went_on` false, so the test fails instead of hanging.
  void refresh() override { loop_went_on = ran.wait_for(5s) == std::future_status::ready; }
};

TEST_F(PublisherTest, TheLoopGoesOnWhileTheComputerIsRead) {
  auto slow = std::make_unique<SlowMachine>();
  // Kept with its full type, since the fixture's `machine` pointer does not reach the promise.
  auto* reading = slow.get();
  start(start_description(), std::move(slow));
  boost::asio::io_context loop;
  bool passed = false;
  boost::asio::co_spawn(loop, publisher->pass(false, at(0ms)), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    passed = true;
  });
  // Queued behind the pass on a loop that a single thread runs, so it gets its turn only once the
  // pass gives up that thread.
  boost::asio::post(loop, [&] { reading->loop_ran.set_value(); });
  // Longer than the five seconds the reading may wait, so even a held loop gets to report its
  // failure.
  loop.run_for(20s);
  EXPECT_TRUE(passed);
  EXPECT_TRUE(reading->loop_went_on) << "the reading held the loop";
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kD, kT}));
  EXPECT_FLOAT_EQ(s.status.telemetry.with([&](auto& t) { return t.at(s.id).owner_cpu_load; }),
                  0.25f);
}

TEST_F(PublisherTest, TokensTodayStartAgainOnANewLocalDate) {
  s.work.tokens = 1000;
  start();
  s.work.tokens = 1500;
  // 1500 less the 1000 already counted at the start gives 500.
  EXPECT_EQ(measure(at(0ms, local_at(23, 59))).tokens_today, 500u);
  s.work.tokens = 1700;
  // The first reading on a new date starts from the counter as it stands, so the 200 tokens since
  // the last reading are not shown for the new day. A minute later, 1750 - 1700 gives 50.
  EXPECT_EQ(measure(at(60'000ms, local_at(0, 0, 1))).tokens_today, 0u);
  s.work.tokens = 1750;
  EXPECT_EQ(measure(at(61'000ms, local_at(0, 1, 1))).tokens_today, 50u);
}

namespace {

// Whether the announce signal was raised: a raised one ends the wait at once.
bool woken(Service& s) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool raised = false;
  // An `io_context` that has run out of work stays stopped until it is restarted, and a test may
  // call this function several times.
  s.io.restart();  // the signal lives on the service's executor
  const bool done = network::run_to_end(
      s.io,
      [&]() -> Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        // Whichever finishes first cancels the other, and index 0 stands for the signal. Without
        // the timer, a signal that was not raised would keep the wait going; with it, that answer
        // costs 200 ms.
        auto r = co_await (s.announce.wait() || timer.async_wait(boost::asio::use_awaitable));
        raised = r.index() == 0;
      },
      30s);
  EXPECT_TRUE(done);
  return raised;
}

}  // namespace

TEST(EffectiveBudget, PutsTheGoverningBudgetInForce) {
  Service s;
  test_support::TempFolder data;
  v1::Budget own;
  own.memory_bytes = 4 * kGiB;
  {
    const Bytes bytes = own.encode_to_bytes();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before `effective_budget` looks for it.
    std::ofstream(data / "budget.pb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  testing::internal::CaptureStdout();
  // With no group given, the device's own file decides.
  effective_budget(s.budget, s.announce, data.path, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The budget changed, as this device sets it: none \u2192 4.00 GiB, all cores.\n");
  EXPECT_TRUE(same_budget(s.budget.copy(), own));
  EXPECT_TRUE(woken(s));

  // The same budget again: nothing printed, no wake.
  testing::internal::CaptureStdout();
  effective_budget(s.budget, s.announce, data.path, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // This holds only because the earlier `woken()` used up the signal it found.
  EXPECT_FALSE(woken(s));

  // A group's budget governs; one that does not decode counts as a budget of defaults.
  consensus::state::Group group;
  // The device's file with its 4 GiB is still in place. A group budget that cannot be decoded must
  // not bring it back into force: the result is the default budget, which differs from having
  // none.
  group.budget = {0xff, 0xff, 0xff};
  testing::internal::CaptureStdout();
  effective_budget(s.budget, s.announce, data.path, &group);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The budget changed, as its group sets it: 4.00 GiB, all cores \u2192 half the memory, "
            "all cores.\n");
  EXPECT_TRUE(same_budget(s.budget.copy(), v1::Budget{}));
  EXPECT_TRUE(woken(s));

  // Leaving the group with no file of its own: no budget.
  std::filesystem::remove(data / "budget.pb");
  testing::internal::CaptureStdout();
  effective_budget(s.budget, s.announce, data.path, nullptr);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "The budget changed, as this device sets it: half the memory, all cores \u2192 none.\n");
  EXPECT_FALSE(s.budget.copy());
}

TEST(EffectiveBudget, TellsTheChangeThroughTheGivenSinkOnly) {
  Service s;
  test_support::TempFolder data;
  consensus::state::Group group;
  group.budget = v1::Budget{}.encode_to_bytes();
  std::string said;
  testing::internal::CaptureStdout();
  effective_budget(s.budget, s.announce, data.path, &group,
                   [&](std::string_view line) { said += line; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(said,
            "The budget changed, as its group sets it: none \u2192 half the memory, all cores.\n");
  // The wake comes with the change itself, whether the line goes to a sink or to standard output.
  EXPECT_TRUE(woken(s));
}

TEST(SameBudget, FieldByField) {
  v1::Budget a;
  // An entry is needed so that a difference inside the list of hours can be tested, not just a
  // difference in its length.
  a.hours.push_back({});
  EXPECT_TRUE(same_budget(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_budget(a, std::nullopt));
  EXPECT_TRUE(same_budget(a, a));
  v1::Budget b = a;
  b.hours[0].weekdays = 1;
  EXPECT_FALSE(same_budget(a, b));
  // Started afresh from `a` each time, so that exactly one field differs in each comparison.
  b = a;
  b.hold_gpu = true;
  EXPECT_FALSE(same_budget(a, b));
  b = a;
  b.gpu_share = -0.0f;  // equal as floats
  EXPECT_TRUE(same_budget(a, b));
  // A NaN is unequal to itself under `==`, so a plain comparison of floats would call these two
  // budgets different.
  a.gpu_share = b.gpu_share = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(same_budget(a, b));  // otherwise such a budget would be new on every tick
}
