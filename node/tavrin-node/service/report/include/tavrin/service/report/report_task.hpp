#pragma once
// The report to the maker's service as a task of the running service: each pass reads the cluster
// snapshot, the agreed state on a computer and the pool's ring table of this service.
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/service/core/output.hpp"
#include "tavrin/service/report/body.hpp"
#include "tavrin/service/report/task.hpp"

namespace tavrin::service::report {

// The entries of the heads in the pool's ring table, read under its lock.
using RingTable = std::function<boost::asio::awaitable<std::vector<RingEntry>>()>;

// The source's ring records and whether this device heads rings, both read from the table.
void read_rings_from(ReportSource& source, RingTable table);

// What the task holds while it runs: the source of each pass, which holds the service only during
// the pass, and where its lines for the person go.
struct ReportParts {
  std::function<std::optional<ReportSource>()> source;
  core::Output output;
};

// Runs until the source gives none (the service is gone) or the task is cancelled.
boost::asio::awaitable<void> report_task(ReportParts parts, ReportSettings settings);

}  // namespace tavrin::service::report
