#pragma once
// The cluster watch stream: the panel and the desktop app keep their picture of the cluster
// current by receiving one response for each thing the service learns. A stream subscribes to the
// service's events when it is made and sends nothing at the start: a watcher that needs the
// present state asks for the cluster first (nothing falls between the two, since the subscription
// came before) or waits for the next change. It ends when the service stops; dropping it ends its
// subscription.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/cluster.hpp"

#include "tavrin/api/cluster_port.hpp"

#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::watches {

// What a stream reads of the running service: its events, and the state that some of them
// become.
struct ClusterWatchParts {
  std::shared_ptr<status::EventChannel> events;
  // The members' descriptions as the views hold them, for a member that joined (one the table
  // lacks is described by its id alone).
  std::shared_ptr<const status::DeviceTable> devices;
  // The cluster as it stands now, for a change of its settings.
  std::function<v1::ClusterSnapshot()> snapshot;
};

// The response an event becomes; none for the events that watchers are not told of (gossip
// neighbours coming and going).
std::optional<v1::WatchClusterResponse> watch_response(const ClusterWatchParts& parts,
                                                       const status::ServiceEvent& event);

class ClusterWatch : public api::WatchStream {
 public:
  ClusterWatch(ClusterWatchParts parts, boost::asio::any_io_executor reader);
  // A stream of no service (a device in set-up): it only ends, when `events` is closed.
  explicit ClusterWatch(std::shared_ptr<status::EventReceiver> events)
      : events_(std::move(events)) {}
  ClusterWatch(ClusterWatch&&) noexcept = default;
  ClusterWatch& operator=(ClusterWatch&&) noexcept = default;

  // The next response, waiting for it; none once the service stopped
  // and the events already held are taken. A watcher that fell behind
  // goes on from the oldest event still held, without a mark of the gap.
  boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() override;

 private:
  std::optional<ClusterWatchParts> parts_;
  std::shared_ptr<status::EventReceiver> events_;
};

// Subscribes at once; `reader` is the executor of the one who reads the stream.
ClusterWatch watch_cluster(ClusterWatchParts parts, boost::asio::any_io_executor reader);

}  // namespace tavrin::service::watches
