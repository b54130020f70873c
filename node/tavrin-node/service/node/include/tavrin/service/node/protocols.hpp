#pragma once
// The peer protocols that the service registers besides those the endpoint names: the gossip
// layer's and the blob transfer's own identifiers.
#include <string_view>

namespace tavrin::service::node {

inline constexpr std::string_view kAlpnGossip = "tavrin/gossip/1";
inline constexpr std::string_view kAlpnBlobs = "tavrin/blobs/1";

}  // namespace tavrin::service::node
