// The update's handles, taken from the service's parts.
#include "tavrin/service/root/update_parts.hpp"

#include <utility>

#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/root/people_parts.hpp"

namespace tavrin::service::root {

updates::UpdateRights update_rights(std::shared_ptr<NodeService> service) {
  updates::UpdateRights rights;
  rights.is_admin = [service] { return authorize_caller(*service); };
  rights.run_change = [service](consensus::state::Change change) {
    return people::run_update_change(people_parts(service), std::move(change));
  };
  return rights;
}

}  // namespace tavrin::service::root
