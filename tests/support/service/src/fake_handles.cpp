// The stand-ins of the device facts and the peers.
#include "tavrin/test_support/fake_handles.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/service/status/named.hpp"

namespace tavrin::test_support {

namespace status = service::status;

// Each call makes new holders for the name, budget and GPUs and keeps no pointer to them. A test
// that has to change these values while the facts are in use needs FakeDevice, which holds on to
// its own.
service::core::DeviceFacts fake_device_facts(const NodeId& id, const ClusterId& cluster,
                                             std::filesystem::path data) {
  return service::core::DeviceFacts(
      {id, cluster, std::move(data), std::make_shared<status::Named<std::string>>("name"),
       std::make_shared<status::Named<std::optional<v1::Budget>>>("budget"),
       std::make_shared<status::Named<std::vector<v1::Accelerator>>>("found gpus")});
}

// The relay list is an empty vector rather than a null pointer, while the last value is null.
service::core::Peers fake_peers(std::shared_ptr<network::MemberSet> members,
                                std::shared_ptr<network::Endpoint> endpoint,
                                std::shared_ptr<network::AddressBook> addresses) {
  return service::core::Peers({std::move(endpoint), std::move(members), std::move(addresses),
                               std::make_shared<const std::vector<network::Relay>>(), nullptr});
}

}  // namespace tavrin::test_support
