// The control API's own routes in their registration order.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "procedures.hpp"
#include "tavrin/api/connect.hpp"
#include "tavrin/api/control_router.hpp"
#include "tavrin/api/plain_routes.hpp"

namespace tavrin::api {
namespace {

// A procedure by its method's name, or a plain route by its path.
struct RouteEntry {
  // Empty for a plain route; control_api_routes tells the two sorts apart by this alone.
  std::string_view procedure;
  // Read for plain routes; procedures are registered as POST in any case.
  http::verb method = http::verb::post;
  std::string_view path;
};

// The path stays empty because it is built from the service's prefix at registration.
constexpr RouteEntry procedure_entry(std::string_view name) {
  return RouteEntry{name, http::verb::post, {}};
}
constexpr RouteEntry plain_entry(http::verb method, std::string_view path) {
  return RouteEntry{{}, method, path};
}

// The size has to match the number of entries. A spare slot would be filled with an empty entry,
// which has no procedure and so would be taken for a plain route.
constexpr std::array<RouteEntry, 40> kRouteOrder{
    procedure_entry("GetCluster"),
    procedure_entry("WatchCluster"),
    procedure_entry("CreateTicket"),
    procedure_entry("AnswerJoin"),
    procedure_entry("RemoveMember"),
    procedure_entry("UpdateCluster"),
    procedure_entry("SetPerson"),
    procedure_entry("SetPolicy"),
    procedure_entry("GiveTokens"),
    procedure_entry("AskForMore"),
    procedure_entry("DismissRequest"),
    procedure_entry("MeasureAll"),
    procedure_entry("SetGroup"),
    procedure_entry("SetApiNetwork"),
    procedure_entry("CreateKey"),
    procedure_entry("CreateBatch"),
    procedure_entry("RevokeKey"),
    procedure_entry("SaveRecovery"),
    plain_entry(http::verb::post, "/updates/load"),
    procedure_entry("SendUpdate"),
    procedure_entry("StopUpdate"),
    procedure_entry("OpenDoor"),
    procedure_entry("ListDoors"),
    procedure_entry("KnockDoor"),
    procedure_entry("GetAudit"),
    procedure_entry("CreateCluster"),
    procedure_entry("JoinPool"),
    procedure_entry("JoinCluster"),
    procedure_entry("SetBudget"),
    procedure_entry("RunModel"),
    procedure_entry("StopModel"),
    procedure_entry("Ask"),
    procedure_entry("ListModels"),
    procedure_entry("ListCatalog"),
    procedure_entry("PullModel"),
    procedure_entry("FindModelFiles"),
    plain_entry(http::verb::get, "/metrics"),
    plain_entry(http::verb::get, "/requests/recent"),
    plain_entry(http::verb::get, "/updates/{name}"),
    plain_entry(http::verb::get, "/audit/report.pdf"),
};

// Picks the handler by comparing paths, so a path here must be spelled as in kRouteOrder.
Router::Route plain_route(const RouteEntry& e, const Ports& ports) {
  if (e.path == "/updates/load") {
    // The update file is far larger than the server's usual limit; the route takes up to 4 GiB,
    // kept in a file as it arrives where the port has a folder for it.
    Router::Route route{e.method, std::string(e.path), load_update_handler(ports.updates),
                        kUpdateUploadMost};
    // Without a folder the route keeps to_file unset, as with the default backend. With one, the
    // shared settings are constant, so requests can use them together.
    if (auto folder = ports.updates->upload_folder())
      route.to_file = std::make_shared<const BodyToFile>(
          BodyToFile{*folder, kTarBlock, update_file_head_problem, {}, {}, {}});
    return route;
  }
  if (e.path == "/metrics")
    return {e.method, std::string(e.path), metrics_handler(ports.cluster), std::nullopt};
  if (e.path == "/requests/recent")
    return {e.method, std::string(e.path), recent_requests_handler(), std::nullopt};
  // Differs in method from the POST on /updates/load, whose path this pattern would also fit.
  if (e.path == "/updates/{name}")
    return {e.method, std::string(e.path), update_file_handler(ports.updates, ports.blocking),
            std::nullopt};
  // The remaining case, the audit report. It is not tested by path: a new plain entry needs its
  // own branch above or it would get this handler.
  return {e.method, std::string(e.path), audit_report_handler(ports.cluster, ports.blocking),
          std::nullopt};
}

}  // namespace

// Gathers the handlers by name first and then walks kRouteOrder, so the table sets the order
// whatever the order of the add calls. A handler whose name is not in the table gets no route.
std::vector<Router::Route> control_api_routes(const Ports& ports) {
  Procedures procedures;
  add_cluster_procedures(procedures, ports);
  add_operation_procedures(procedures, ports);
  add_model_procedures(procedures, ports);
  add_stream_procedures(procedures, ports);

  std::vector<Router::Route> routes;
  routes.reserve(kRouteOrder.size());
  for (const auto& e : kRouteOrder) {
    if (e.procedure.empty()) {
      routes.push_back(plain_route(e, ports));
      continue;
    }
    auto it = procedures.find(e.procedure);
    // A name in the table without a handler is a programming mistake. Throwing stops the building
    // of the routes, so it shows before any request is served.
    if (it == procedures.end())
      throw std::logic_error(fmt::format("no handler for the procedure {}", e.procedure));
    // "GetCluster" becomes the prefix, a slash and "GetCluster". The handler is copied out of the
    // map, which ends with this function.
    Router::Route route{http::verb::post, fmt::format("{}/{}", kClusterServicePrefix, e.procedure),
                        it->second, std::nullopt};
    // Lets a refusal made outside the handler, known only by status and sentence, still reach the
    // client as Connect's JSON error. Plain routes do not get this form.
    route.refusal_form = connect_refusal;
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace tavrin::api
