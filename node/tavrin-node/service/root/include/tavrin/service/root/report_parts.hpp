#pragma once
// What the report's passes read of the running service.
#include <memory>
#include <optional>

#include "tavrin/service/report/report_task.hpp"
#include "tavrin/service/report/task.hpp"

namespace tavrin::service::root {

class NodeService;

// The cluster snapshot, the agreed state on a computer and the pool's ring table of the service;
// none once the service is gone.
std::optional<report::ReportSource> report_source(const std::weak_ptr<NodeService>& service);

// The task's parts: the source above over a weak hold of the service, and the service's output.
report::ReportParts report_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root
