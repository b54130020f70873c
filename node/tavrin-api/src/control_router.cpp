// The control API's router: its own routes, then the panel's files as the fallback.
#include "tavrin/api/control_router.hpp"

#include <utility>

#include "tavrin/api/dialects/handoff.hpp"
#include "tavrin/api/model_router.hpp"
#include "tavrin/api/panel.hpp"

namespace tavrin::api {

Router control_api_router(const Ports& ports, std::optional<std::filesystem::path> panel) {
  Router router;
  for (auto& route : control_api_routes(ports)) router.route(std::move(route));
  router.merge(handoff_router());
  router.merge(model_api_router(ports));
  if (panel) {
    Router files;
    files.fallback(panel_files(std::move(*panel)));
    files.layer(panel_cache_headers, true);
    router.merge(std::move(files));
  }
  return router;
}

}  // namespace tavrin::api
