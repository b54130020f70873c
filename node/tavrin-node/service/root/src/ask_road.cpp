// The handles of a question's road, taken from the service's parts.
#include "tavrin/service/root/ask.hpp"

#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// Builds the handles for a question in three nested steps: ask_road includes ask_head_side, which
// includes ask_admission. The pool heads and the telemetry are aliasing pointers, which point at
// members inside the service but share its ownership. Holding a road therefore keeps the whole
// service alive.
ask::Admission ask_admission(const std::shared_ptr<NodeService>& service) {
  return ask::Admission{service->log_access(), service->plan_board(), service->device_facts(),
                        service->ledger->spent()};
}

ask::HeadSide ask_head_side(const std::shared_ptr<NodeService>& service) {
  return ask::HeadSide{service->head_run(), ask_admission(service)};
}

ask::AskRoad ask_road(const std::shared_ptr<NodeService>& service) {
  return ask::AskRoad{
      ask_head_side(service),
      service->peer_access(),
      std::shared_ptr<ask::PoolHeads>(service, &service->plans.pool_heads),
      std::shared_ptr<const ask::TelemetryMap>(service, &service->status.telemetry),
      service->asking->counts(),
      service->executor(),
  };
}

}  // namespace tavrin::service::root
