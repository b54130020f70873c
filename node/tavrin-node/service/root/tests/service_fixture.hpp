#pragma once
// A node service made of its parts directly, without the start-up: a fresh key, a member set, a
// data folder, and nothing running, for tests of the operations that read the service's state.
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/common/time.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root::test_fixture {

inline std::shared_ptr<NodeService> bare_service(boost::asio::any_io_executor executor,
                                                 const std::filesystem::path& data,
                                                 IdentityPart identity,
                                                 std::size_t other_members = 0,
                                                 v1::DeviceInfo unprofiled = {}) {
  std::vector<NodeId> ids{identity.id()};
  for (std::size_t i = 0; i < other_members; ++i) ids.push_back(network::NodeKey::generate().id());
  PeersPart peers;
  peers.members = std::make_shared<network::MemberSet>(ids);
  return std::make_shared<NodeService>(std::move(executor), std::move(identity), StoresPart{},
                                       std::move(peers), data, std::move(unprofiled));
}

inline std::shared_ptr<NodeService> bare_service(boost::asio::any_io_executor executor,
                                                 const std::filesystem::path& data,
                                                 std::size_t other_members = 0,
                                                 v1::DeviceInfo unprofiled = {}) {
  return bare_service(
      std::move(executor), data,
      IdentityPart{network::NodeKey::generate(), device::ClusterMembership{}, std::nullopt},
      other_members, std::move(unprofiled));
}

// A device without the cluster log, in the cluster of `cluster`, whose membership token carries
// `rights`; it holds the cluster key when `holds_key`.
inline IdentityPart member_identity(const membership::ClusterKey& cluster,
                                    const std::vector<membership::MemberRight>& rights,
                                    bool holds_key = false) {
  IdentityPart identity{network::NodeKey::generate(), device::ClusterMembership{}, std::nullopt};
  identity.cluster.cluster_id = cluster.id();
  identity.cluster.token =
      membership::issue_membership_token(cluster, identity.id(), rights, now_unix_ms() / 1000)
          .value();
  if (holds_key) identity.cluster_key = cluster;
  return identity;
}

// A node id of the wire of `length` bytes, each `fill`: a malformed one when the length is not 32.
inline v1::NodeId filled_node_id(std::size_t length, std::uint8_t fill) {
  v1::NodeId id;
  id.ed25519_public_key.assign(length, fill);
  return id;
}

// A computer's description as the tests' devices give it.
inline v1::DeviceInfo computer_device() {
  v1::DeviceInfo d;
  d.name = "desk";
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  return d;
}

}  // namespace tavrin::service::root::test_fixture
