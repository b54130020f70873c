#pragma once
// The people's concern built alone on stand-ins of the service's handles: this device's key, the
// device table the test keeps, no cluster log, and peers of this device only; a test sets what
// its case needs before it builds the concern.
#include <filesystem>
#include <memory>
#include <vector>

#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/people/people.hpp"
#include "tavrin/test_support/fake_handles.hpp"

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

}  // namespace tavrin::service::people::lone
