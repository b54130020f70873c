#pragma once
// The control API's plain HTTP routes beside its Connect procedures: the metrics page, the recent
// requests, the update files that the desktop app's updater fetches, the upload of an update and
// the audit report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/cluster_port.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/updates_port.hpp"

namespace tavrin::api {

// The largest update file that "/updates/load" takes (4 GiB): its route's body limit.
inline constexpr std::uint64_t kUpdateUploadMost = 4'294'967'296;

// GET "/metrics": the cluster port's metrics text as "text/plain; version=0.0.4".
Handler metrics_handler(std::shared_ptr<ClusterPort> cluster);
// GET "/requests/recent": the newest 1000 records of `recent_requests()`, newest first, for a
// caller on this computer only (403 with an empty body for any other).
Handler recent_requests_handler();
// GET "/updates/{name}?v=<version>": a file of the update this device offers. A name holding
// "/", "\" or "..", an empty one, or one with a control character is never looked up: 404 like a
// file the port does not have. A channel file (".json") comes back with its "url" pointing at
// this node. The file is looked up and read on `blocking`.
Handler update_file_handler(std::shared_ptr<UpdatesPort> updates, BlockingRunner blocking);
// POST "/updates/load": the body is the update file; the answer
// {"notes","size","targets","version"}.
Handler load_update_handler(std::shared_ptr<UpdatesPort> updates);
// An update file is a tar archive: the first block of an upload tells whether it is one, before
// the rest is taken.
inline constexpr std::size_t kTarBlock = 512;
// None when `head` (an upload's first bytes) begins a tar archive; else the refusal's text.
std::optional<std::string> update_file_head_problem(std::string_view head);
// GET "/audit/report.pdf": the audit report as a download named "tavrin-report.pdf"; a refusal
// is 403 with its text. The report is built on `blocking`.
Handler audit_report_handler(std::shared_ptr<ClusterPort> cluster, BlockingRunner blocking);

}  // namespace tavrin::api
