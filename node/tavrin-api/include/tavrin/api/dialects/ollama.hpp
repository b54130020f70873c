#pragma once
// The ollama-style model-serving routes.
#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

Router ollama_router(ApiState state);

}  // namespace tavrin::api
