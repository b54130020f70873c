#pragma once
// Three Raft members on loopback in this process, on one thread, with a leader elected: on the
// Raft store file (each in its own folder of a temporary one) or in memory. The benchmarks of Raft
// and of the cluster log share it.
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"

#include "fixture.hpp"

namespace tavrin::bench {

struct ThreeMembers {
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<consensus::store::OpenedRaftStore>> stores;
  std::unique_ptr<consensus::transport::testing::LocalCluster> cluster;
  int leader = -1;

  // `name` names the temporary folder; `services` are the apply's, for the store file.
  ThreeMembers(bool on_disk, const std::string& name, const consensus::state::ApplyServices& services = {}) {
    using namespace consensus::store;
    using consensus::transport::testing::LocalCluster;
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(std::random_device{}()));
    LocalCluster::Storage storage;
    if (on_disk) {
      for (int i = 0; i < 3; ++i) {
        fs::create_directories(dir / std::to_string(i));
        auto s = open_raft_store(dir / std::to_string(i) / kRaftStoreFileName, std::nullopt, services);
        if (!s) throw std::runtime_error(s.error().message);
        stores.push_back(std::make_unique<OpenedRaftStore>(std::move(*s)));
      }
      storage = [this](int i) -> std::pair<consensus::raft::LogStore*, consensus::raft::StateMachine*> {
        return {&stores[static_cast<std::size_t>(i)]->store, &stores[static_cast<std::size_t>(i)]->store};
      };
    }
    consensus::raft::Config config;  // the system's own timing
    cluster = std::make_unique<LocalCluster>(io, 3, config, storage);
    consensus::transport::testing::run_on(io, [&]() -> network::Task<void> {
      (void)cluster->members[0]->raft->initialize(cluster->ids());
      leader = co_await cluster->leader(std::chrono::seconds(20));
    });
    if (leader < 0) throw std::runtime_error("no leader");
  }
  ThreeMembers(const ThreeMembers&) = delete;
  ThreeMembers& operator=(const ThreeMembers&) = delete;
  ~ThreeMembers() {
    // The io_context is not run again: work that the stop cancelled is dropped with it (running it
    // would resume tasks whose members are gone).
    cluster.reset();
    stores.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace tavrin::bench
