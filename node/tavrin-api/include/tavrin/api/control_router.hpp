#pragma once
// The control API's router: every `ClusterService` procedure over Connect, the plain routes and,
// when a panel folder is given, the panel's files as the fallback. The `serve` command wraps it in
// the access guard and serves it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/api/http.hpp"
#include "tavrin/api/ports.hpp"

namespace tavrin::api {

inline constexpr std::string_view kClusterServicePrefix = "/tavrin.v1.ClusterService";

// The control API's own routes in the order the router registers them: the 35 procedures on POST
// "/tavrin.v1.ClusterService/<Method>" with "/updates/load" among them, then the four GET routes.
// Every handler holds the ports it reaches for each request it serves.
std::vector<Router::Route> control_api_routes(const Ports& ports);

// Those routes, and the panel's files (`panel_files` behind `panel_cache_headers`) as the fallback
// when `panel` is given; without it a path no route takes is the server's empty 404.
Router control_api_router(const Ports& ports, std::optional<std::filesystem::path> panel);

}  // namespace tavrin::api
