// The people's handles, taken from the service's people.
#include "tavrin/service/root/people_parts.hpp"

#include <utility>

#include "parts_source.hpp"

namespace tavrin::service::root {

// Hands out the people's handles from the concern the service holds, directly for a caller with
// the service, or through a weak source that gives none once it is gone.
people::PeopleParts people_parts(const std::shared_ptr<NodeService>& service) {
  return service->people->parts(service);
}

people::PeopleSource people_source(std::weak_ptr<NodeService> service) {
  return parts_source(std::move(service), people_parts);
}

Result<bool> authorize_caller(const NodeService& service) { return service.people->is_admin(); }

}  // namespace tavrin::service::root
