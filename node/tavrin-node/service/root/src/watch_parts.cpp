// The cluster watch stream's parts, taken from the service's parts.
#include "tavrin/service/root/watch_parts.hpp"

#include "tavrin/common/time.hpp"
#include "tavrin/service/root/sources.hpp"
#include "tavrin/service/snapshot/cluster_snapshot.hpp"

namespace tavrin::service::root {

// Gives the cluster watch its event channel, device table and snapshot maker. Each part owns a
// share of the service, which also keeps valid the references that snapshot_sources captures. Each
// snapshot call gathers new sources and takes the current time.
watches::ClusterWatchParts cluster_watch_parts(const std::shared_ptr<NodeService>& service) {
  watches::ClusterWatchParts parts;
  parts.events = std::shared_ptr<status::EventChannel>(service, &service->events);
  parts.devices = std::shared_ptr<const status::DeviceTable>(service, &service->status.devices);
  parts.snapshot = [service] {
    return snapshot::cluster_snapshot(snapshot_sources(*service), now_unix_ms());
  };
  return parts;
}

}  // namespace tavrin::service::root
