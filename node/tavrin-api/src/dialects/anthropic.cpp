// The anthropic-style routes.
#include "tavrin/api/dialects/anthropic.hpp"

namespace tavrin::api {

Router anthropic_router(ApiState) { return Router{}; }

}  // namespace tavrin::api
