#pragma once
// The report task: while the person has turned reporting on and this device holds the cluster key,
// it sends the signed report to the centre, 60 seconds after the start and then every 300 seconds
// (30 while this device heads rings of a public pool). A delivered report removes the problems it
// carried; a failed one gives the API counts back and says so once until a report goes through.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/report/body.hpp"
#include "tavrin/types/cluster_id.hpp"
#include "tavrin/types/node_id.hpp"
#include "tavrin/v1/cluster.hpp"

namespace tavrin::service::report {

// The service's configuration of the task; tests shorten the waits and trust their own centre.
struct ReportSettings {
  std::chrono::milliseconds first_wait{60'000};  // after the start
  std::chrono::milliseconds wait{300'000};       // between passes
  std::chrono::milliseconds pool_wait{30'000};  // between passes while this device heads pool rings
  std::filesystem::path ca_file;  // the centre's certificate authorities (empty: the system's)
};

// What one pass reads of the service; held only for the pass.
struct ReportSource {
  std::filesystem::path data;
  std::optional<membership::ClusterKey> cluster_key;  // only on the device that holds it
  ClusterId cluster;
  NodeId self;
  std::function<v1::ClusterSnapshot()> snapshot;
  std::function<std::optional<consensus::state::Agreed>()>
      agreed;  // none on a device without the cluster log
  // The ring records of the pool's ring table, built under its lock; none without a table.
  std::function<boost::asio::awaitable<std::vector<Json>>(
      const std::optional<consensus::state::Agreed>&, std::int64_t)>
      ring_records;
  // Whether the pool's ring table holds any ring.
  std::function<boost::asio::awaitable<bool>()> heads_rings;
};

// What passes hand on to the next.
struct ReportState {
  bool failure_printed = false;
};

// How a pass ended.
enum class PassEnd { skipped, delivered, failed };

// One pass; a failure is said to the person on `out` once until a report goes through.
boost::asio::awaitable<PassEnd> report_pass(const ReportSource& source,
                                            const ReportSettings& settings, ReportState& state,
                                            core::Output out);

// The task: waits, passes, waits again. `source` gives none once the service is gone, which ends
// it.
boost::asio::awaitable<void> run_report_task(std::function<std::optional<ReportSource>()> source,
                                             ReportSettings settings, core::Output out);

}  // namespace tavrin::service::report
