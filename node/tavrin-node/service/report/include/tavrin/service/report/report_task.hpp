#pragma once
// The report to the maker's service as a part of the running service: built once with what its
// passes read (the cluster snapshot, the agreed state on a computer and the pool's ring table),
// and the task that sends it while the report lives.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/membership/token.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/report/body.hpp"
#include "tavrin/service/report/task.hpp"

namespace tavrin::service::report {

// The entries of the heads in the pool's ring table, read under its lock.
using RingTable = std::function<boost::asio::awaitable<std::vector<RingEntry>>()>;

// The source's ring records and whether this device heads rings, both read from the table.
void read_rings_from(ReportSource& source, RingTable table);

// What the report is built with.
struct ReportHandles {
  std::filesystem::path data;
  std::optional<membership::ClusterKey> cluster_key;  // only on the device that holds it
  ClusterId cluster;
  NodeId self;
  std::function<v1::ClusterSnapshot()> snapshot;  // the cluster as this device sees it now
  core::LogAccess log;                            // the agreed state on a computer
  RingTable rings;                                // the pool's ring table
  core::Output output;                            // where its lines for the person go
};

class Report {
 public:
  explicit Report(ReportHandles handles);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // What a pass reads; it may be used while the report lives.
  const ReportSource& source() const { return source_; }
  const core::Output& output() const { return output_; }

 private:
  ReportSource source_;
  core::Output output_;
};

// Runs until the report is gone or the task is cancelled; each pass holds the report while it
// runs.
boost::asio::awaitable<void> report_task(std::weak_ptr<const Report> report,
                                         ReportSettings settings);

}  // namespace tavrin::service::report
