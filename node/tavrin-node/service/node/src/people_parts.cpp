// The people's handles, taken from the service's parts.
#include "tavrin/service/node/people_parts.hpp"

#include <utility>

#include "tavrin/service/node/phone_path.hpp"
#include "tavrin/service/people/authorize.hpp"

namespace tavrin::service::node {

// The aliasing pointers point at one member each but share ownership of the whole service. Whoever
// holds the parts, or the submit closure inside them, therefore keeps the service alive, and
// changes made through them land in the service itself.
people::PeopleParts people_parts(const std::shared_ptr<NodeService>& service) {
  return people::PeopleParts{
      service->log_access(),
      service->device_facts(),
      service->identity.cluster.token,
      std::shared_ptr<people::ApprovalQueue>(service, &service->log.waiting),
      std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(service,
                                                                     &service->status.devices),
      service->stores.store,
      std::shared_ptr<people::OpenRequests>(service, &service->people.requests),
      [service](consensus::state::Change change, bool check_presence) {
        return submit_from_phone(service, std::move(change), check_presence);
      }};
}

// The cast is needed because people_parts takes a mutable service. The service must already be
// owned by a shared_ptr, or shared_from_this throws.
Result<bool> authorize_caller(const NodeService& service) {
  return people::authorize_caller(
      people_parts(std::const_pointer_cast<NodeService>(service.shared_from_this())));
}

}  // namespace tavrin::service::node
