// The model-serving router.
#include "tavrin/api/model_router.hpp"

#include <utility>

#include "tavrin/api/dialects/anthropic.hpp"
#include "tavrin/api/dialects/features.hpp"
#include "tavrin/api/dialects/ollama.hpp"
#include "tavrin/api/dialects/openai.hpp"
#include "tavrin/api/dialects/usage.hpp"

namespace tavrin::api {

// Merges the routers of three dialects, all built over one shared state, into a single router,
// then puts usage counting and the feature check on the merged whole and bounds its request bodies
// with one limit.
Router model_api_router(const Ports& ports) {
  const ApiState state{ports.ask, ports.names, ports.blocking};
  Router router;
  router.merge(openai_router(state));
  router.merge(anthropic_router(state));
  router.merge(ollama_router(state));
  router.layer(count_usage());
  router.layer(check_features(ports.names, ports.blocking));
  router.body_limit(kModelBodyLimit);
  return router;
}

}  // namespace tavrin::api
