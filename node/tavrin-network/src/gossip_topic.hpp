#pragma once
// One subscribed gossip topic: its neighbours, the link to each, the dialling of each, and the
// events for its reader. Lives on the endpoint's executor; every member is called there.
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "gossip_core.hpp"
#include "signal.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/network/gossip.hpp"

namespace tavrin::network::detail {

// Queued messages per neighbour: telemetry comes once a second, so this is minutes of backlog.
inline constexpr std::size_t kNeighbourQueueMessages = 256;
inline constexpr std::size_t kNeighbourQueueBytes = 8 * kMaxGossipMessage;
// How long a link that both ends gave up stays open after the peer's finish, so that the frames
// we wrote last on it still arrive.
inline constexpr std::chrono::seconds kGiveUpGrace{2};

// One connection to a neighbour, with its one stream.
struct GossipLink {
  NodeId peer;
  Dialled dialled;
  Connection connection;
  Stream stream;
};

// A neighbour of the topic: the link in use (at most one), what waits to be written to it, and
// the timer of its dialler.
struct GossipPeer {
  explicit GossipPeer(const NodeId& peer_id, const asio::any_io_executor& ex)
      : id(peer_id), queue(kNeighbourQueueMessages, kNeighbourQueueBytes), changed(ex), retry(ex) {}
  NodeId id;
  std::shared_ptr<GossipLink> link;
  SendQueue queue;
  Signal changed;            // a message was queued, the link changed, or the topic closed
  asio::steady_timer retry;  // the wait before the next dial; a join cuts it short
};

class GossipTopic : public std::enable_shared_from_this<GossipTopic> {
 public:
  GossipTopic(std::shared_ptr<Endpoint> endpoint, const TopicId& id, GossipSettings settings);

  const TopicId& id() const { return id_; }
  const asio::any_io_executor& executor() const { return tasks_.executor(); }
  bool closed() const { return closed_; }

  // Makes these peers neighbours: each gets a dialler that keeps a link to it up.
  void add_peers(const std::vector<NodeId>& peers);
  // Queues the message for every neighbour with a link.
  void broadcast(const SharedMessage& message);
  // Takes a link whose topic id has been written (dialled) or read (accepted).
  void adopt(std::shared_ptr<GossipLink> link);
  // The next event for the reader; none once the topic is closed.
  Task<std::optional<GossipEvent>> next();

  // Ends every link and background task (they finish on their own afterwards).
  void close();
  // Closes and waits until every background task has ended.
  Task<void> close_and_wait();

 private:
  GossipPeer& peer(const NodeId& id);
  void push(GossipEvent event);
  // A link that ended or was given up by the peer: when it was the one in use, the peer is down.
  void drop_if_in_use(const std::shared_ptr<GossipLink>& link);

  // The background coroutines hold `self`, so that the topic outlives them.
  Task<void> keep_dialling(std::shared_ptr<GossipTopic> self, std::shared_ptr<GossipPeer> peer);
  Task<Result<std::shared_ptr<GossipLink>>> dial(NodeId peer);
  Task<void> pause(GossipPeer& peer, std::chrono::milliseconds delay);
  Task<void> read_link(std::shared_ptr<GossipTopic> self, std::shared_ptr<GossipLink> link);
  Task<void> write_link(std::shared_ptr<GossipTopic> self, std::shared_ptr<GossipPeer> peer,
                        std::shared_ptr<GossipLink> link);

  std::shared_ptr<Endpoint> endpoint_;
  TopicId id_;
  GossipSettings settings_;
  TaskGroup tasks_;
  std::map<NodeId, std::shared_ptr<GossipPeer>> peers_;
  std::set<std::shared_ptr<GossipLink>> links_;  // every open link, in use or given up
  EventQueue events_;
  Signal events_changed_;
  bool closed_ = false;
};

}  // namespace tavrin::network::detail
