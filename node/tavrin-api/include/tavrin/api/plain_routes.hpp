#pragma once
// The control API's plain HTTP routes beside its Connect procedures: the metrics page, the recent
// requests, the update files that the desktop app's updater fetches, the upload of an update and
// the audit report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/backend.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

// The largest update file that "/updates/load" takes (4 GiB): its route's body limit.
inline constexpr std::uint64_t kUpdateUploadMost = 4'294'967'296;

// GET "/metrics": the backend's metrics text as "text/plain; version=0.0.4".
Handler metrics_handler(std::shared_ptr<ClusterBackend> backend);
// GET "/requests/recent": the newest 1000 records of `recent_requests()`, newest first, for a
// caller on this computer only (403 with an empty body for any other).
Handler recent_requests_handler();
// GET "/updates/{name}?v=<version>": a file of the update this device offers. A name holding
// "/", "\" or "..", an empty one, or one with a control character is never looked up: 404 like a
// file the backend does not have. A channel file (".json") comes back with its "url" pointing at
// this node.
Handler update_file_handler(std::shared_ptr<ClusterBackend> backend);
// POST "/updates/load": the body is the update file; the answer
// {"notes","size","targets","version"}.
Handler load_update_handler(std::shared_ptr<ClusterBackend> backend);
// An update file is a tar archive: the first block of an upload tells whether it is one, before
// the rest is taken.
inline constexpr std::size_t kTarBlock = 512;
// None when `head` (an upload's first bytes) begins a tar archive; else the refusal's text.
std::optional<std::string> update_file_head_problem(std::string_view head);
// GET "/audit/report.pdf": the audit report as a download named "tavrin-report.pdf"; a refusal
// is 403 with its text.
Handler audit_report_handler(std::shared_ptr<ClusterBackend> backend);

}  // namespace tavrin::api
