// The handoff grant.
#include "tavrin/api/dialects/handoff.hpp"

namespace tavrin::api {

Router handoff_router() { return Router{}; }

}  // namespace tavrin::api
