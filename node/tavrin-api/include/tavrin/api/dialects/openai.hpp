#pragma once
// The openai-style model-serving routes.
#include "tavrin/api/dialects/shared.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

Router openai_router(ApiState state);

}  // namespace tavrin::api
