#pragma once
// A service started on a fresh home cluster of this computer (it holds the cluster key and is its
// one administrator), handed to a test once its cluster log has begun, and stopped afterwards.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root::test_fixture {

struct HomeService {
  std::shared_ptr<NodeService> service;
  api::Ports ports;
  std::filesystem::path data;
  // The agreed state as the log has applied it now.
  consensus::state::Agreed agreed() const { return *service->log.consensus->cluster_log->agreed(); }
  // What the tray app writes when a person confirms at this computer.
  void confirm_presence() const {
    std::ofstream(data / std::string(log::kPresenceFileName)) << now_unix_secs() << "\n";
  }
};

// The cluster is made in `folder` when one is given (it must exist and be empty), else in a
// temporary folder.
inline void with_home_service(const std::function<network::Task<void>(HomeService&)>& body,
                              const std::optional<std::filesystem::path>& folder = std::nullopt) {
  test_support::TempFolder temp;
  const std::filesystem::path data = folder.value_or(temp.path);
  auto id_of = [](const std::filesystem::path& folder) -> Result<NodeId> {
    auto key = network::load_or_create_node_key(folder / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  v1::DeviceInfo device;
  device.name = "box";
  device.platform = v1::PLATFORM_LINUX;
  device.cpu_cores = 2;
  device.memory_total_bytes = 1ull << 32;
  device.ledger_version = 2;
  ASSERT_TRUE(device::create_home_cluster(data, "Home", device, {}, id_of));
  boost::asio::thread_pool blocking(1);
  test_support::run_async(
      [&]() -> network::Task<void> {
        test_support::keep_device_profile(data, device);
        ServiceOptions options{data, device, *network::parse_socket_addr("127.0.0.1:0"), false,
                               std::chrono::milliseconds(1000)};
        auto started = co_await start_service(std::move(options), blocking.get_executor());
        CO_ASSERT_TRUE(started.has_value());
        HomeService home{started->service, node_api_ports(started->service), data};
        // The log has begun once this device's first signed change is applied.
        for (int i = 0; i < 1200 && home.agreed().changes == 0; ++i)
          co_await network::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GT(home.agreed().changes, 0u) << "the cluster log did not begin";
        if (home.agreed().changes > 0) co_await body(home);
        for (auto& t : started->tasks) co_await t->abort();
        started->service->log.consensus->raft->stop();
        co_await started->router->shutdown();
      },
      std::chrono::seconds(180), std::chrono::milliseconds(200));
  blocking.join();
}

// The same for a test that needs only the service; the person at this computer has confirmed.
inline void with_member(
    const std::function<network::Task<void>(const std::shared_ptr<NodeService>&)>& body) {
  with_home_service([&](HomeService& home) -> network::Task<void> {
    home.confirm_presence();
    co_await body(home.service);
  });
}

// Whether the service's plan board shows plan `version` within 20 seconds.
inline network::Task<bool> wait_for_plan(const NodeService& service, std::uint64_t version) {
  for (int i = 0; i < 400; ++i) {
    if (auto held = service.plans.current_view(); held && held->version == version) co_return true;
    co_await network::sleep_for(std::chrono::milliseconds(50));
  }
  co_return false;
}

}  // namespace tavrin::service::root::test_fixture
