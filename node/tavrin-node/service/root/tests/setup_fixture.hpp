/*
 * Runs real members inside the test process, with the data folder as the link between the steps:
 * creating the cluster leaves the membership there, and starting a member picks it up. The same
 * computer description serves both. Each started member has to be stopped before its folder is
 * started again, and conditions that come about in the background are awaited by polling.
 */
#pragma once
// Members started in this process on loopback for the set-up, door and recovery tests: a data
// folder made by creating a cluster, the started service, and its orderly stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "tavrin/device/cluster_records.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"

namespace tavrin::service::root::test_fixture {

inline v1::DeviceInfo computer(std::string name = "box") {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

// Handed to the cluster's creation as a callback; the key is made on the first call and loaded on
// later ones, so the id of a folder stays the same.
inline Result<NodeId> node_id_in(const std::filesystem::path& dir) {
  auto key = network::load_or_create_node_key(dir / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id();
}

inline Result<device::ClusterMembership> make_cluster(const std::filesystem::path& data,
                                                      const std::string& name) {
  return device::create_home_cluster(data, name, computer(), {}, &node_id_in);
}

inline network::Task<Result<StartedService>> start_member(const std::filesystem::path& data,
                                                          boost::asio::any_io_executor blocking) {
  test_support::keep_device_profile(data, computer());
  // Port 0 lets the system pick a free port, so several members can run side by side.
  ServiceOptions options{data, computer(), *network::parse_socket_addr("127.0.0.1:0"), false,
                         std::chrono::milliseconds(1000)};
  co_return co_await start_service(std::move(options), blocking);
}

inline network::Task<void> stop_member(StartedService& started) {
  // The tasks are ended and awaited first, so none of them still runs while consensus and the
  // router go down. A member without the cluster log has no consensus to stop.
  for (auto& t : started.tasks) co_await t->abort();
  if (started.service->log.consensus) started.service->log.consensus->raft->stop();
  co_await started.router->shutdown();
}

// Looks at `holds` every 50 ms for at most `limit`.
inline network::Task<bool> eventually(std::function<bool()> holds,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns without a sleep,
  // and one that came true during the last sleep still counts.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await network::sleep_for(std::chrono::milliseconds(50));
  }
  co_return true;
}

}  // namespace tavrin::service::root::test_fixture
