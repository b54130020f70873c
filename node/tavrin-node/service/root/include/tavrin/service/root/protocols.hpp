#pragma once
// The peer protocols that the service registers besides those the endpoint and the gossip layer
// name: the blob transfer's own identifier.
#include "tavrin/service/fetch/blob_fetch.hpp"

namespace tavrin::service::root {

using fetch::kAlpnBlobs;

}  // namespace tavrin::service::root
