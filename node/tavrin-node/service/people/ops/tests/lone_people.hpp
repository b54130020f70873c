#pragma once
// The people's concern built alone on stand-ins of the service's handles: this device's key, the
// device table the test keeps, no cluster log, and peers of this device only; a test sets what
// its case needs before it builds the concern. And a computer alone in its cluster, on a cluster
// log held in memory.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people.hpp"
#include "tavrin/test_support/fake_handles.hpp"
#include "tavrin/test_support/fake_log.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::people::lone {

inline PeopleHandles handles(const network::NodeKey& key, const DeviceTable& devices,
                             const ClusterId& cluster = {},
                             const std::filesystem::path& data = {}) {
  return PeopleHandles{.log = {},
                       .device = test_support::fake_device_facts(key.id(), cluster, data),
                       .key = key,
                       .token = {},
                       .peers = test_support::fake_peers(
                           std::make_shared<network::MemberSet>(std::vector<NodeId>{key.id()})),
                       .devices = &devices,
                       .store = nullptr,
                       .cluster_key = std::nullopt,
                       .raft = nullptr};
}

inline std::shared_ptr<People> concern(PeopleHandles handles) {
  return std::make_shared<People>(std::move(handles));
}

// A Raft group that takes every removal at once and remembers whom it took out.
class FakeRaftGroup final : public RaftGroup {
 public:
  network::Task<std::optional<std::string>> remove(const NodeId& member) override {
    removed.insert(member);
    co_return std::nullopt;
  }
  bool holds(const NodeId& member) const override { return !removed.contains(member); }
  std::set<NodeId> removed;
};

// The description the tests' computers give of themselves.
inline v1::DeviceInfo desk() {
  v1::DeviceInfo d;
  d.name = "desk";
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

// A computer alone in the cluster it made, holding the cluster key, the one administrator: its
// log, held in memory, applies as the cluster log does and knows the cluster key; its state store
// and presence file are in a folder of its own, and the device table names it "desk".
struct Computer {
  Computer() {
    log->change_state([&](consensus::state::Agreed& state) {
      state.name = "Home";
      state.people[key.id().text()] =
          consensus::state::Person{.role = consensus::state::Role::Admin};
    });
    auto opened = device::open_state_store(data.path);
    if (opened) store = std::make_shared<device::StateStore>(std::move(*opened));
    devices.with([&](auto& table) { table[key.id()] = desk(); });
    PeopleHandles h = handles(key, devices, cluster_key.id(), data.path);
    h.log = core::LogAccess(log);
    h.store = store;
    h.cluster_key = cluster_key;
    h.raft = raft;
    people = concern(std::move(h));
  }

  PeopleParts parts() { return people->parts(); }
  consensus::state::Agreed agreed() const { return log->agreed(); }
  std::string me() const { return key.id().text(); }
  // What the tray app writes when a person confirms at this computer.
  void confirm_presence() const {
    std::ofstream(data.path / std::string(log::kPresenceFileName)) << now_unix_secs() << "\n";
  }
  // A membership token of `device` issued under the cluster key.
  Bytes token_of(const NodeId& device, std::vector<membership::MemberRight> rights) const {
    return *membership::issue_membership_token(cluster_key, device, rights, now_unix_secs());
  }

  test_support::TempFolder data;
  network::NodeKey key = network::NodeKey::generate();
  membership::ClusterKey cluster_key = membership::ClusterKey::generate();
  DeviceTable devices{"devices"};
  std::shared_ptr<test_support::FakeLog> log = std::make_shared<test_support::FakeLog>(
      key, log::log_apply_services(), std::optional<ClusterId>(cluster_key.id()));
  std::shared_ptr<device::StateStore> store;
  std::shared_ptr<FakeRaftGroup> raft = std::make_shared<FakeRaftGroup>();
  std::shared_ptr<People> people;
};

}  // namespace tavrin::service::people::lone
