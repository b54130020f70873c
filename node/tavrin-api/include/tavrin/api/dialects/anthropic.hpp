#pragma once
// The anthropic-style model-serving routes.
#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

Router anthropic_router(ApiState state);

}  // namespace tavrin::api
