// The ollama-style routes.
#include "tavrin/api/dialects/ollama.hpp"

namespace tavrin::api {

Router ollama_router(ApiState) { return Router{}; }

}  // namespace tavrin::api
