// The metrics page's parts, taken from the service's parts.
#include "tavrin/service/root/metrics_parts.hpp"

namespace tavrin::service::root {

telemetry::MetricsParts metrics_parts(const std::shared_ptr<NodeService>& service) {
  telemetry::MetricsParts parts;
  parts.self = service->id();
  parts.telemetry = std::shared_ptr<const Named<std::map<NodeId, v1::Telemetry>>>(
      service, &service->status.telemetry);
  parts.plan = [board = service->plan_board()] { return board.current(); };
  parts.members = service->peers.members;
  return parts;
}

}  // namespace tavrin::service::root
