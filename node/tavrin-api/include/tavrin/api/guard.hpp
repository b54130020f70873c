#pragma once
// The control API's access guard: every request meets it first. A caller on this computer (a
// loopback connection whose Host and Origin name this computer too) is admitted to everything; a
// caller elsewhere only with the server's own key, or, for the model-serving routes and `Ask`,
// with a live key of the cluster from an address the key allows. The guard records what it
// decided in the request's `Caller` for the handlers behind it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/cluster_port.hpp"
#include "tavrin/api/http.hpp"

namespace tavrin::api {

// Whether the request comes from this computer: a loopback peer, a Host naming a loopback address
// or "localhost", and an Origin, when there is one, naming one too.
bool origin_is_local(const Request& request);
// Stricter, for the routes about the computer itself: `origin_is_local`, and a Host header that
// is there and names a loopback address or "localhost" with its port.
bool is_local_request(const Request& request);

// The guard as a check of a request's head, for a whole router (its fallback included), so that a
// refused caller's body is never read. `server_key` is the key the server asks of callers other
// than this computer; none (or empty) means none is asked. Wrong keys from one address are
// answered one after another and more and more slowly after the first few in a minute, and a key
// from that address is checked only after them (a 429 once the queue is long).
HeadCheck api_auth_check(std::optional<std::string> server_key,
                         std::shared_ptr<ClusterPort> cluster);
// The security headers of every admitted answer, as a layer to put with the check.
Layer with_security_headers();
// The check and the headers together as one layer, for a handler called without a server.
Layer with_api_auth(std::optional<std::string> server_key, std::shared_ptr<ClusterPort> cluster);

// Visible ASCII and tabs only: what a header value must be for the node to read it at all.
bool readable_header_value(std::string_view value);

// The key the caller presents: "Authorization: Bearer <key>" first, else "x-api-key"; a value with
// bytes other than printable ASCII and tabs counts as none.
std::optional<std::string> presented_key(const Request& request);

// The guard's refusal: {"error":{"message","type"}} with the status. `message` and `type` are
// fixed texts with nothing that JSON escapes.
Response guard_refusal(unsigned status, std::string_view message, std::string_view type);

}  // namespace tavrin::api
