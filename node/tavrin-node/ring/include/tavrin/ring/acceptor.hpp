#pragma once
// Taking ring links: incoming "tavrin/tensor/1" connections wait in a queue; the acceptor lets in
// the previous node and sets up each of its sessions in a task of its own: it matches the
// session's streams to this node's windows by their link header (within kLinkSetupLimit) and
// starts one frame reader per link. On the head a router hands every received frame to its request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/async_mutex.hpp"
#include "tavrin/common/channel.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/watch.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

inline constexpr std::size_t kCommandConnectionQueue = 4;
// How long a session's links may take to open and name their layers; then the connection is
// closed with kLinkSetupLate.
inline constexpr std::chrono::seconds kLinkSetupLimit{5};
inline constexpr std::string_view kLinkSetupLate = "the links did not open in time";

// Established connections on their way to a node's acceptor; read under one lock.
struct ConnectionQueue {
  ConnectionQueue(asio::any_io_executor ex, Receiver<network::Connection> r)
      : receiver(std::move(r)), lock(ex) {}
  Receiver<network::Connection> receiver;
  AsyncMutex lock;
};
struct ConnectionQueueEnds {
  Sender<network::Connection> sender;
  std::shared_ptr<ConnectionQueue> queue;
};
ConnectionQueueEnds make_connection_queue(asio::any_io_executor ex,
                                          std::size_t capacity = kCommandConnectionQueue);

// The ring command's feed: every incoming connection of the endpoint into the queue, until the
// endpoint stops accepting.
Task<void> accept_ring_connections(std::shared_ptr<network::Endpoint> endpoint,
                                   Sender<network::Connection> queue);

// The next connection from a peer in `prev`; others are closed ("not the previous node").
// Nothing once the queue has closed.
[[nodiscard]] Task<std::optional<network::Connection>> take_ring_connection(
    ConnectionQueue& queue, const std::vector<NodeId>& prev);
// Sets up ring session `number` on a connection of the previous node: its links start frame
// readers into `frames`, owned by `links` (as is the watch of a session without links). Links
// that have not all opened and named their layers within `limit` close the connection.
[[nodiscard]] Task<Result<void>> open_ring_session(
    std::uint64_t number, network::Connection conn, RingContextPtr context, FrameQueueSender frames,
    TaskGroup& links, std::chrono::milliseconds limit = kLinkSetupLimit);
// The acceptor loop of a node loop (with its lines on standard error), until the queue closes;
// then until the frame readers of its sessions have ended. Cancelling it cancels them.
Task<void> accept_sessions(std::shared_ptr<ConnectionQueue> queue, std::vector<NodeId> prev,
                           RingContextPtr context, FrameQueueSender frames);
// The head's acceptor loop: the same without its lines.
Task<void> accept_head_sessions(std::shared_ptr<ConnectionQueue> queue, std::vector<NodeId> prev,
                                RingContextPtr context, FrameQueueSender frames);
// Waits for the end of a ring session without links and sends its Departure.
Task<void> watch_linkless_session(network::Connection connection, NodeId peer,
                                  std::uint64_t session, FrameQueueSender frames);

// The head's way to find a request's route: the sending end of its frame channel, if it has one.
using RouteLookup = std::function<std::optional<Sender<RoutedFrame>>(std::uint64_t request_id)>;
// The head's router: frames to their request's route (none: dropped); an unclean departure of a
// peer that has not come back since sets the departure watch to that peer.
Task<void> route_head_frames(FrameQueueReceiver frames, RouteLookup routes,
                             std::shared_ptr<WatchSender<std::optional<NodeId>>> departures);

// The number of links a node expects from its previous node: windows not starting at layer 0.
std::size_t expected_links(const std::vector<WindowSpec>& windows);

}  // namespace tavrin::ring
