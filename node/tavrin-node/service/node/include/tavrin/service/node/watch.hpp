#pragma once
// The cluster watch stream: the panel and the desktop app keep their picture of the cluster
// current by receiving one response for each thing the service learns. A stream subscribes to the
// service's events when it is made and sends nothing at the start: a watcher that needs the
// present state asks for the cluster first (nothing falls between the two, since the subscription
// came before) or waits for the next change. It ends when the service stops; dropping it ends its
// subscription.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/cluster.hpp"

#include "tavrin/api/cluster_port.hpp"

#include "tavrin/service/status/events.hpp"

namespace tavrin::service::node {

class NodeService;

// The response an event becomes; none for the events that watchers are not told of (gossip
// neighbours coming and going).
std::optional<v1::WatchClusterResponse> watch_response(NodeService& service,
                                                       const status::ServiceEvent& event);

class ClusterWatch : public api::WatchStream {
 public:
  ClusterWatch(std::shared_ptr<NodeService> service, boost::asio::any_io_executor reader);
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
  std::shared_ptr<NodeService> service_;
  std::shared_ptr<status::EventReceiver> events_;
};

// Subscribes at once; `reader` is the executor of the one who reads the stream.
ClusterWatch watch_cluster(std::shared_ptr<NodeService> service,
                           boost::asio::any_io_executor reader);

}  // namespace tavrin::service::node
