#pragma once
// A one-place mailbox on the node's local API through which one program or page of this device
// hands a short token to another: one posts it, the other fetches it once within five minutes.
#include "tavrin/api/http.hpp"

namespace tavrin::api {

// POST and GET "/handoff/v1/grant", for callers on this computer only.
Router handoff_router();

}  // namespace tavrin::api
