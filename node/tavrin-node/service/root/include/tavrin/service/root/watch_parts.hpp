#pragma once
// What the cluster watch stream reads of the running service.
#include <memory>

#include "tavrin/service/root/service.hpp"
#include "tavrin/service/watches/cluster_watch.hpp"

namespace tavrin::service::root {

using watches::ClusterWatch;

// The events, the views and the snapshot of `service`; the parts hold the service while the
// stream lives.
watches::ClusterWatchParts cluster_watch_parts(const std::shared_ptr<NodeService>& service);

}  // namespace tavrin::service::root
