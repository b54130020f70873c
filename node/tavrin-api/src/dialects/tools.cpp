// Tools by prompt.
#include "tavrin/api/dialects/tools.hpp"

namespace tavrin::api {
}  // namespace tavrin::api
