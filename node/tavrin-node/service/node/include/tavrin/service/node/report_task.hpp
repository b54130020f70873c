#pragma once
// The report to the maker's service as a task of the running service: each pass reads the cluster
// snapshot, the agreed state on a computer and the pool's ring table of this service.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavrin/service/report/task.hpp"

namespace tavrin::service::node {

class NodeService;

// What one pass reads of the service; none once the service is gone.
std::optional<report::ReportSource> report_source(const std::weak_ptr<NodeService>& service);

// Runs until the service is gone or the task is cancelled; holds the service only during a pass.
boost::asio::awaitable<void> report_task(std::weak_ptr<NodeService> service,
                                         report::ReportSettings settings);

}  // namespace tavrin::service::node
