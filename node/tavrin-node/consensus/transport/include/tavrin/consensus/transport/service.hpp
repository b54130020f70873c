#pragma once
// One running Raft member: the core, its runner, its storage and the transport, driven on the
// endpoint's executor (one thread): a tick every few milliseconds, calls from the call server,
// client writes and membership changes from the node. It publishes its status after every step.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/runner.hpp"
#include "tavrin/consensus/raft/storage.hpp"
#include "tavrin/consensus/transport/client.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

// A member's Raft node id: the first 8 bytes of its node id, little-endian.
RaftId raft_id_of(const NodeId& id);

class RaftInstance : public std::enable_shared_from_this<RaftInstance> {
 public:
  // Recovers the state from storage and makes the core; the storage outlives the instance.
  static Result<std::shared_ptr<RaftInstance>> start(std::shared_ptr<RaftTransport> transport,
                                                     Config config, LogStore& log,
                                                     StateMachine& machine);
  ~RaftInstance();

  RaftId id() const { return id_; }
  const NodeId& node_id() const { return transport_->endpoint->id(); }
  const std::shared_ptr<RaftTransport>& transport() const { return transport_; }

  // Makes a new cluster of `members` (this node among them) on a node that never belonged to one.
  std::expected<void, WriteError> initialize(const std::vector<NodeId>& members);

  // The calls of other members; an answer comes once what it states is durable (a stopped error
  // when the instance has stopped, the halt when its storage failed meanwhile).
  network::Task<std::expected<AppendEntriesResponse, RaftError>> append_entries(
      AppendEntriesRequest r);
  network::Task<std::expected<VoteResponse, RaftError>> vote(VoteRequest r);
  network::Task<std::expected<InstallSnapshotResponse, SnapshotError>> install_snapshot(
      InstallSnapshotRequest r);

  // Resolves once the entry is applied here, or with the refusal (at once when this node does
  // not lead).
  network::Task<std::expected<LogId, WriteError>> client_write(std::string command);
  network::Task<std::expected<LogId, WriteError>> change_membership(MembershipChange change);
  // Adds a device as a learner; refuses a Raft id of 0 or one that another member holds.
  network::Task<std::expected<LogId, WriteError>> add_learner(const NodeId& device);

  // The core's status. While `halt` is set (its storage failed; it tries again on its own) the
  // applied state it published may be old: reads of it are to be marked or refused.
  Status status() const { return node_.status(); }
  // Called after every step that may have changed the status (on the executor).
  void on_change(std::function<void(const Status&)> observer);

  // Stops ticking and serving; later calls fail with "raft has stopped".
  void stop();
  bool stopped() const { return stopped_; }

 private:
  RaftInstance(std::shared_ptr<RaftTransport> transport, RaftId id, Config config,
               InitialState state, LogStore& log, StateMachine& machine);
  network::Task<void> tick_loop();
  void publish();
  static std::uint64_t now_ms();
  WriteError stopped_error() const;
  // Waits until every action queued so far has been carried out.
  network::Task<void> flushed();
  // The halt, when storage work failed since the runner counted `halts` failures: an answer
  // taken before must not leave, for what it states may not be durable.
  std::optional<Fatal> halted_since(std::uint64_t halts) const;

  std::shared_ptr<RaftTransport> transport_;
  RaftId id_;
  TransportNetwork network_;
  Node node_;
  Runner runner_;
  std::vector<std::function<void(const Status&)>> observers_;
  bool stopped_ = false;
  TaskGroup ticking_;  // the tick loop; cancelled when the instance stops or goes
  // The store's writes, commits and applies run on this thread of their own, never on the
  // endpoint's: declared last, so that it is joined before the runner goes.
  std::unique_ptr<boost::asio::thread_pool> store_thread_;
};

// Keeps the member list of the transport's routes in step with the published membership.
void follow_route_members(RaftInstance& raft);

}  // namespace tavrin::consensus::transport
