// The openai-style routes.
#include "tavrin/api/dialects/openai.hpp"

namespace tavrin::api {

Router openai_router(ApiState) { return Router{}; }

}  // namespace tavrin::api
