// The update's handles, taken from the service's parts.
#include "tavrin/service/root/update_parts.hpp"

#include <utility>

#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// Gives update operations an admin test and a way to submit a change. Both callbacks share
// ownership of the people part, not the service, and `run_change` asks for the people's parts at
// each call.
updates::UpdateRights update_rights(std::shared_ptr<NodeService> service) {
  updates::UpdateRights rights;
  rights.is_admin = [concern = service->people] { return concern->is_admin(); };
  rights.run_change = [concern = service->people](consensus::state::Change change) {
    return people::run_update_change(concern->parts(), std::move(change));
  };
  return rights;
}

}  // namespace tavrin::service::root
