#pragma once
// The peer protocols that the service registers besides those the endpoint and the gossip layer
// name: the blob transfer's own identifier.
#include <string_view>

namespace tavrin::service::node {

inline constexpr std::string_view kAlpnBlobs = "tavrin/blobs/1";

}  // namespace tavrin::service::node
