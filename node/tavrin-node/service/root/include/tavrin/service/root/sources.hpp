#pragma once
// Where the cluster snapshot reads each of its parts in the running service.
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

namespace tavrin::service::root {

class NodeService;

// The sources read the service's parts under their own locks when the snapshot is built; they
// hold the service by reference and are used at once.
snapshot::Sources snapshot_sources(NodeService& service);

}  // namespace tavrin::service::root
