// The service start-up on a data folder of one cluster: what it refuses, the protocols it
// registers and the tasks it spawns on a computer and on a phone, and its debug form.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/device/profile.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/root/tasks.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
namespace fs = std::filesystem;

namespace {

// The name "box" and the "cpu" model with 2 cores are fixed points for the tests below: the first
// is the detected name that a stored name is weighed against, the others have to agree with the
// profile basis in the measuring test.
v1::DeviceInfo device_of(v1::Platform platform) {
  v1::DeviceInfo d;
  d.name = "box";
  d.platform = platform;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

// Returns void because ASSERT_TRUE needs it; a failed assertion therefore leaves only this helper,
// and the calling test goes on.
void make_cluster(const fs::path& data, const std::string& stored_name) {
  auto id_of = [](const fs::path& dir) -> Result<NodeId> {
    auto key = network::load_or_create_node_key(dir / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  // The stored record is a Linux one for the phone test too: the platform under test comes from
  // the options given to the start, not from the cluster's records.
  v1::DeviceInfo stored = device_of(v1::PLATFORM_LINUX);
  stored.name = stored_name;
  ASSERT_TRUE(device::create_home_cluster(data, "Home", stored, {}, id_of));
}

// What a test can still look at once the service has stopped. After a refused start only `result`
// says anything; the other fields keep their empty values.
struct Outcome {
  Result<void> result;
  std::vector<std::string> tasks, protocols;
  std::string debug;
  std::optional<v1::DeviceInfo> own_device;  // as the telemetry publisher announced it
  bool own_telemetry = false;
};

// Starts the service, notes what it started, and stops it again. The folder holds the device
// profile of an earlier start unless `measure` asks for the start's own measurement.
Outcome start(const fs::path& data, v1::Platform platform, bool measure = false) {
  boost::asio::thread_pool blocking(1);
  Outcome out{Result<void>{}, {}, {}, {}, std::nullopt, false};
  test_support::run_async(
      [&]() -> network::Task<void> {
        if (!measure) test_support::keep_device_profile(data, device_of(platform));
        // Port 0 lets the system pick a free port, so a test can't collide with one in use and can
        // only check the address up to the colon.
        ServiceOptions options{data, device_of(platform),
                               *network::parse_socket_addr("127.0.0.1:0"), false,
                               std::chrono::milliseconds(1000)};
        auto started = co_await start_service(std::move(options), blocking.get_executor());
        // Leaves the coroutine before `started` is used as a value; the pool is still joined
        // below, so a refused start cleans up the same way.
        if (!started) {
          out.result = std::unexpected(started.error());
          co_return;
        }
        for (auto& t : started->tasks) out.tasks.push_back(t->name());
        out.protocols = started->protocols.alpns;
        out.debug = debug_text(*started->service);
        // The telemetry publisher's first pass comes at once: the device, then its telemetry.
        const auto& service = *started->service;
        // At most 600 waits of 50 ms, 30 s in all, which stays under the 60 s given to the whole
        // run. If the telemetry never comes, the loop ends with the flag false and the test
        // reports it.
        for (int i = 0; i < 600 && !out.own_telemetry; ++i) {
          out.own_telemetry = service.status.telemetry.with(
              [&](const auto& t) { return t.contains(service.id()); });
          if (!out.own_telemetry) co_await network::sleep_for(std::chrono::milliseconds(50));
        }
        // Read after the telemetry has shown up, since the device is announced before it; copied
        // out because the service is stopped next.
        service.status.devices.with([&](const auto& d) {
          if (auto it = d.find(service.id()); it != d.end()) out.own_device = it->second;
        });
        co_await started->stop();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  // Joined only after the run has ended, as the service uses this pool's executor until it has
  // stopped.
  blocking.join();
  return out;
}

}  // namespace

TEST(StartService, RefusesAFolderOfNoClusterBeforeMakingAKey) {
  test_support::TempFolder dir;
  // The helper puts a device profile into the folder first, so the folder isn't empty, yet it
  // holds no cluster.
  auto out = start(dir.path, v1::PLATFORM_LINUX);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message, kNoClusterYet);
  EXPECT_FALSE(fs::exists(dir / "node.key"));
}

TEST(StartService, RefusesAShortClusterKey) {
  test_support::TempFolder dir;
  make_cluster(dir.path, "box");
  // The file stays in place but is cut, so the start gets past the check for a cluster and is
  // refused for the key itself.
  fs::resize_file(dir / "cluster.key", 31);
  auto out = start(dir.path, v1::PLATFORM_LINUX);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message, "cluster.key: not a key");
}

TEST(StartService, AComputerRunsRaftAndEveryProtocol) {
  test_support::TempFolder dir;
  make_cluster(dir.path, "localhost");
  auto out = start(dir.path, v1::PLATFORM_LINUX);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
  // Compares the order as well as the names: a protocol added or moved in the start-up has to be
  // changed here too.
  EXPECT_EQ(out.protocols,
            (std::vector<std::string>{"tavrin/gossip/1", "tavrin/join/1", "tavrin/door/1",
                                      "tavrin/blobs/1", "tavrin/probe/1", "tavrin/update/1",
                                      "tavrin/tensor/1", "tavrin/ask/1", "tavrin/raft/1",
                                      "tavrin/person/1"}));
  std::vector<std::string> expected;
  // The expected names come from the service's own list, so the test checks that the spawned tasks
  // match that list in number and order.
  for (auto n : background_task_names(false, true)) expected.emplace_back(n);
  EXPECT_EQ(out.tasks, expected);
  // The fields in their order; a stored own name "localhost" keeps the detected one; no secret
  // shows.
  auto at = [&](std::string_view field) {
    return out.debug.find("\n  " + std::string(field) + ": ");
  };
  EXPECT_LT(at("key"), at("cluster"));
  EXPECT_LT(at("answers"), at("announce"));
  EXPECT_LT(at("owners"), at("held"));
  EXPECT_NE(out.debug.find("cluster_key: held,"), std::string::npos) << out.debug;
  EXPECT_NE(out.debug.find("name: box,"), std::string::npos) << out.debug;
  EXPECT_NE(out.debug.find("consensus: raft,"), std::string::npos) << out.debug;
  EXPECT_NE(out.debug.find("sender: subscribed (dropped: none),"), std::string::npos) << out.debug;
  EXPECT_TRUE(out.own_telemetry);
  ASSERT_TRUE(out.own_device);
  ASSERT_EQ(out.own_device->direct_addresses.size(), 1u);
  EXPECT_TRUE(out.own_device->direct_addresses[0].starts_with("127.0.0.1:"))
      << out.own_device->direct_addresses[0];
  EXPECT_EQ(out.own_device->name, "box");
  auto secret = read_file(dir / "cluster.key", 64);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(out.debug.find(to_hex(*secret)), std::string::npos);
}

// A start that fails after the endpoint is bound (here Raft's store, which is a folder) lets the
// endpoint's port go again.
TEST(StartService, AStartThatFailsLateLeavesNothingBound) {
  test_support::TempFolder dir;
  make_cluster(dir.path, "box");
  fs::create_directories(dir / consensus::store::kRaftStoreFileName);
  boost::asio::io_context probe;
  // The later bind needs a known port number, so a socket takes a free one from the system, notes
  // it and closes before the service is given it.
  boost::asio::ip::udp::socket socket(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = socket.local_endpoint().port();
  socket.close();
  boost::asio::thread_pool blocking(1);
  // Empty until the coroutine has run to its end, which tells a run that never finished from a
  // start that failed.
  std::optional<Result<void>> outcome;
  test_support::run_async(
      [&]() -> network::Task<void> {
        test_support::keep_device_profile(dir.path, device_of(v1::PLATFORM_LINUX));
        ServiceOptions options{dir.path, device_of(v1::PLATFORM_LINUX),
                               *network::parse_socket_addr("127.0.0.1:" + std::to_string(port)),
                               false, std::chrono::milliseconds(1000)};
        auto started = co_await start_service(std::move(options), blocking.get_executor());
        // Should the start succeed after all, it is stopped first, so that the test fails on its
        // expectation and not on tasks still running.
        if (started) co_await started->stop();
        outcome = started ? Result<void>{} : Result<void>(std::unexpected(started.error()));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  blocking.join();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value()) << "Raft's store is a folder";
  boost::asio::ip::udp::socket again(probe);
  // Opened and bound in two steps so that a port still in use comes back in `ec` instead of as an
  // exception from the constructor.
  again.open(boost::asio::ip::udp::v4());
  boost::system::error_code ec;
  again.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << "the endpoint still holds its port: " << ec.message();
}

TEST(StartService, APhoneRunsNoRaft) {
  test_support::TempFolder dir;
  make_cluster(dir.path, "Pixel");
  auto out = start(dir.path, v1::PLATFORM_ANDROID);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
  // Two fewer than the ten protocols of a computer.
  EXPECT_EQ(out.protocols.size(), 8u);
  EXPECT_EQ(out.tasks.size(), 13u);
  EXPECT_EQ(out.tasks.back(), "admin_view_follower");
  // The stored "Pixel" wins over the detected "box"; only a stored "localhost" gives way, as in
  // the computer's test.
  EXPECT_NE(out.debug.find("name: Pixel,"), std::string::npos) << out.debug;
  EXPECT_NE(out.debug.find("consensus: none,"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "raft.mdb"));
}

namespace {

// The processor entry that the start-up advertised.
const v1::Accelerator* processor_of(const Outcome& out) {
  if (!out.own_device) return nullptr;
  for (const auto& a : out.own_device->accelerators)
    if (static_cast<std::uint32_t>(a.backend) == 1) return &a;
  return nullptr;
}

// The first start measures the processor and keeps the profile; a later start on the same
// processor advertises the kept profile rather than measure again.
TEST(StartService, MeasuresOnceAndStartsAgainOnTheKeptProfile) {
  test_support::TempFolder dir;
  make_cluster(dir.path, "box");
  // Has to describe the same processor as `device_of`, model "cpu" with 2 cores, or the profile
  // kept by the start isn't found under it.
  const device::ProfileBasis basis{"cpu", device::offered_cores(std::nullopt, 2)};
  auto first = start(dir.path, v1::PLATFORM_LINUX, true);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
  const auto kept = device::read_kept_profile(dir.path, basis);
  ASSERT_TRUE(kept) << "the first start keeps what it measured";
  const auto* measured = processor_of(first);
  ASSERT_TRUE(measured);
  // The profile counts bytes per second and the advertised figure is in units of 1e9, hence the
  // division.
  EXPECT_FLOAT_EQ(measured->measured_bandwidth_gbps, static_cast<float>(kept->memory / 1e9));

  // Replaces the measurement with round figures that can be recognised: 7e9 is advertised as 7.0
  // and 3e12 as 3.0.
  ASSERT_TRUE(device::keep_profile(dir.path, basis, device::DeviceProfile{7e9, 3e12}));
  // `measure` is true again so that the helper doesn't write its own profile over the one just
  // kept.
  auto again = start(dir.path, v1::PLATFORM_LINUX, true);
  ASSERT_TRUE(again.result.has_value()) << again.result.error().message;
  const auto* reused = processor_of(again);
  ASSERT_TRUE(reused);
  EXPECT_FLOAT_EQ(reused->measured_bandwidth_gbps, 7.0f);
  EXPECT_FLOAT_EQ(reused->measured_fp16_tflops, 3.0f);
}

}  // namespace
