#pragma once
// The address a worker calls this node back on: the node's own API as the request that starts the
// worker reached it, so that the worker asks the same server the person's page asks.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service::page::jobs {

// "http://" and the Host header when it names 127.0.0.1, localhost or [::1] with a decimal port
// of at most 65535; none for any other Host.
std::optional<std::string> local_api_url(std::string_view host);

}  // namespace tavrin::service::page::jobs
