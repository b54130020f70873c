// JSON mode.
#include "tavrin/api/dialects/json_mode.hpp"

namespace tavrin::api {
}  // namespace tavrin::api
