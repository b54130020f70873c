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

rollout::RolloutParts rollout_parts(const std::shared_ptr<NodeService>& service) {
  return rollout::RolloutParts{
      service->log_access(),
      service->peer_access(),
      service->device_facts(),
      std::shared_ptr<const Named<std::map<NodeId, v1::DeviceInfo>>>(service,
                                                                     &service->status.devices),
      std::shared_ptr<Named<std::string>>(service, &service->device.app_version),
      std::shared_ptr<Named<std::optional<telemetry::UpdateInstall>>>(service,
                                                                      &service->device.updating),
      [service](consensus::state::Change change) {
        return people::submit_people_change(people_parts(service), std::move(change), false);
      },
      service->output};
}

}  // namespace tavrin::service::root
