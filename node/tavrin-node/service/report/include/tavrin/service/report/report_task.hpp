#pragma once
// The report to the maker's service as a task of the running service: each pass reads the cluster
// snapshot, the agreed state on a computer and the pool's ring table of this service.
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/service/report/body.hpp"
#include "tavrin/service/report/task.hpp"

namespace tavrin::service::report {

// The entries of the heads in the pool's ring table, read under its lock.
using RingTable = std::function<boost::asio::awaitable<std::vector<RingEntry>>()>;

// The source's ring records and whether this device heads rings, both read from the table.
void read_rings_from(ReportSource& source, RingTable table);

// Runs until `source` gives none (the service is gone) or the task is cancelled; the source holds
// the service only during a pass. Its lines go to standard output.
boost::asio::awaitable<void> report_task(std::function<std::optional<ReportSource>()> source,
                                         ReportSettings settings);

}  // namespace tavrin::service::report
