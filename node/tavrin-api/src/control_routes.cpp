// The control API's own routes in their registration order.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "procedures.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/plain_routes.hpp"

namespace tavrin::api {
namespace {

// A procedure by its method's name, or a plain route by its path.
struct Entry {
  std::string_view procedure;
  http::verb method = http::verb::post;
  std::string_view path;
};

constexpr Entry procedure(std::string_view name) { return Entry{name, http::verb::post, {}}; }
constexpr Entry plain(http::verb method, std::string_view path) { return Entry{{}, method, path}; }

constexpr std::array<Entry, 40> kRouteOrder{
    procedure("GetCluster"),    procedure("WatchCluster"),   procedure("CreateTicket"),
    procedure("AnswerJoin"),    procedure("RemoveMember"),   procedure("UpdateCluster"),
    procedure("SetPerson"),     procedure("SetPolicy"),      procedure("GiveTokens"),
    procedure("AskForMore"),    procedure("DismissRequest"), procedure("MeasureAll"),
    procedure("SetGroup"),      procedure("SetApiNetwork"),  procedure("CreateKey"),
    procedure("CreateBatch"),   procedure("RevokeKey"),      procedure("SaveRecovery"),
    plain(http::verb::post, "/updates/load"),
    procedure("SendUpdate"),    procedure("StopUpdate"),     procedure("OpenDoor"),
    procedure("ListDoors"),     procedure("KnockDoor"),      procedure("GetAudit"),
    procedure("CreateCluster"), procedure("JoinPool"),       procedure("JoinCluster"),
    procedure("SetBudget"),     procedure("RunModel"),       procedure("StopModel"),
    procedure("Ask"),           procedure("ListModels"),     procedure("ListCatalog"),
    procedure("PullModel"),     procedure("FindModelFiles"),
    plain(http::verb::get, "/metrics"),
    plain(http::verb::get, "/requests/recent"),
    plain(http::verb::get, "/updates/{name}"),
    plain(http::verb::get, "/audit/report.pdf"),
};

Router::Route plain_route(const Entry& e, const std::shared_ptr<ClusterBackend>& backend) {
  if (e.path == "/updates/load")
    // The update file is far larger than the server's usual limit; the route takes up to 4 GiB.
    return {e.method, std::string(e.path), load_update_handler(backend), kUpdateUploadMost};
  if (e.path == "/metrics") return {e.method, std::string(e.path), metrics_handler(backend), std::nullopt};
  if (e.path == "/requests/recent") return {e.method, std::string(e.path), recent_requests_handler(), std::nullopt};
  if (e.path == "/updates/{name}") return {e.method, std::string(e.path), update_file_handler(backend), std::nullopt};
  return {e.method, std::string(e.path), audit_report_handler(backend), std::nullopt};
}

}  // namespace

std::vector<Router::Route> control_api_routes(std::shared_ptr<ClusterBackend> backend) {
  Procedures procedures;
  add_cluster_procedures(procedures, backend);
  add_operation_procedures(procedures, backend);
  add_model_procedures(procedures, backend);
  add_stream_procedures(procedures, backend);

  std::vector<Router::Route> routes;
  routes.reserve(kRouteOrder.size());
  for (const auto& e : kRouteOrder) {
    if (e.procedure.empty()) {
      routes.push_back(plain_route(e, backend));
      continue;
    }
    auto it = procedures.find(e.procedure);
    if (it == procedures.end()) throw std::logic_error(fmt::format("no handler for the procedure {}", e.procedure));
    routes.push_back({http::verb::post, fmt::format("{}/{}", kClusterServicePrefix, e.procedure), it->second, std::nullopt});
  }
  return routes;
}

}  // namespace tavrin::api
