// The people's handles, taken from the service's parts.
#include "tavrin/service/root/people_parts.hpp"

#include <utility>

#include "parts_source.hpp"
#include "tavrin/service/people/authorize.hpp"

namespace tavrin::service::root {

people::PeopleParts people_parts(const std::shared_ptr<NodeService>& service) {
  return people::PeopleParts{
      service->log_access(),
      service->device_facts(),
      std::shared_ptr<const network::NodeKey>(service, &service->identity.key),
      service->identity.cluster.token,
      service->peer_access(),
      std::shared_ptr<people::ApprovalQueue>(service, &service->log.waiting),
      std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(service,
                                                                     &service->status.devices),
      service->stores.store,
      std::shared_ptr<people::OpenRequests>(service, &service->people.requests),
      std::shared_ptr<Named<std::optional<consensus::state::Told>>>(service, &service->people.told),
      std::shared_ptr<Named<std::optional<nlohmann::ordered_json>>>(service,
                                                                    &service->people.admin_view),
      service->identity.cluster_key
          ? std::shared_ptr<const membership::ClusterKey>(service, &*service->identity.cluster_key)
          : nullptr,
      service->log.consensus ? service->log.consensus->raft : nullptr,
      std::shared_ptr<Named<std::set<NodeId>>>(service, &service->log.removing)};
}

people::PeopleSource people_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), people_parts);
}

Result<bool> authorize_caller(const NodeService& service) {
  return people::authorize_caller(
      people_parts(std::const_pointer_cast<NodeService>(service.shared_from_this())));
}

}  // namespace tavrin::service::root
