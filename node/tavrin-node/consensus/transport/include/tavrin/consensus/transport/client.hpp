#pragma once
// The Raft call client: one reusable connection per member, and a route table that remembers
// through which other member a target that cannot be dialled directly was last reached. Every
// Raft call of the node goes through `call_member`. Everything here runs on the endpoint's
// executor (one thread).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/raft/network.hpp"
#include "tavrin/consensus/transport/call.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

inline constexpr std::chrono::milliseconds kDialLimit{5000};
inline constexpr std::chrono::milliseconds kAnswerLimit{5000};
inline constexpr std::chrono::seconds kRouteFresh{30};

// A connection to one member; held across a dial so that one member is dialled by one call at a
// time. The calls waiting for it all wait on one timer that never expires: the unlock cancels
// their waits and one of them takes the slot. (Setting the timer's expiry again would cancel the
// waits of the others, which would set it again, and so on for the whole of a dial.)
class ConnectionSlot {
 public:
  explicit ConnectionSlot(network::asio::any_io_executor ex)
      : wake_(ex, network::asio::steady_timer::time_point::max()) {}
  network::Task<void> lock();
  void unlock();
  std::optional<network::Connection> connection;
  // Whether an established connection is held (it may still turn out to be dead).
  bool open() const { return connection && !connection->is_closed(); }
  // The dials finished so far and why the last one failed, if it did: a call that waited while
  // another call dialled takes that dial's outcome rather than dialling again, so that calls
  // to a member out of reach fail together instead of queueing one dial limit each.
  std::uint64_t dials = 0;
  std::optional<CallError> failure;

 private:
  bool busy_ = false;
  network::asio::steady_timer wake_;
};

struct Route {
  NodeId via;
  std::chrono::steady_clock::time_point learned_at;
};

class CallCache {
 public:
  std::shared_ptr<ConnectionSlot> connection_slot(const NodeId& id,
                                                  network::asio::any_io_executor ex);
  // Whether an established connection to `id` is held.
  bool connected(const NodeId& id);
  std::optional<NodeId> fresh_route(const NodeId& target);
  void set_route(const NodeId& target, std::optional<NodeId> via);
  std::vector<NodeId> route_candidates(const NodeId& target);
  void set_route_members(std::vector<NodeId> members);
  bool is_route_member(const NodeId& id);
  std::vector<NodeId> route_members();
  std::optional<Route> route(const NodeId& target);  // for tests

 private:
  std::mutex routes_lock_;
  std::vector<NodeId> members_;
  std::map<NodeId, Route> entries_;
  std::mutex connections_lock_;
  std::map<NodeId, std::shared_ptr<ConnectionSlot>> connections_;
};

struct RaftTransport {
  explicit RaftTransport(std::shared_ptr<network::Endpoint> ep)
      : endpoint(std::move(ep)), late_calls(endpoint->executor(), log_unless_cancelled) {}
  std::shared_ptr<network::Endpoint> endpoint;
  std::shared_ptr<CallCache> cache = std::make_shared<CallCache>();
  // The limits of one call; tests shorten them.
  std::chrono::milliseconds dial_limit = kDialLimit;
  std::chrono::milliseconds answer_limit = kAnswerLimit;
  // The dials and exchanges of calls, which go on alone when their caller stops waiting; cancelled
  // when the transport goes.
  TaskGroup late_calls;
};

struct RaftClient {
  std::shared_ptr<RaftTransport> transport;
  RaftId target = 0;
  std::optional<NodeId> id;
};

using CallResult = std::expected<Answer, CallError>;

// A client for the member whose node address in the Raft membership is `node`; no id when the
// address does not read as a node id. Does no input or output.
RaftClient client_for(std::shared_ptr<RaftTransport> transport, RaftId target,
                      const NodeAddr& node);

network::Task<CallResult> call_member(const RaftClient& client, Call call);
network::Task<CallResult> call_direct(std::shared_ptr<RaftTransport> transport, NodeId id,
                                      Call call);
network::Task<CallResult> call_through(std::shared_ptr<RaftTransport> transport, NodeId via,
                                       NodeId target, Call call);
network::Task<Result<Answer>> exchange_call(network::Connection connection, const Call& call);

// The node ids of every member of `membership` but `self`, in ascending order of Raft id; nodes
// whose address is no node id are left out.
std::vector<NodeId> route_members_of(const Membership& membership, const NodeId& self);

// The Raft core's network: each call goes out through `call_member` and its outcome comes back to
// the core as a call result (a remote error, an unreachable or a network error on failure).
class TransportNetwork : public Network {
 public:
  explicit TransportNetwork(std::shared_ptr<RaftTransport> transport)
      : transport_(std::move(transport)),
        calls_(transport_->endpoint->executor(), log_unless_cancelled) {}
  void send_append_entries(RaftId to, const NodeAddr& node, AppendEntriesRequest request,
                           std::function<void(RpcResult<AppendEntriesResponse>)> done) override;
  void send_vote(RaftId to, const NodeAddr& node, VoteRequest request,
                 std::function<void(RpcResult<VoteResponse>)> done) override;
  void send_install_snapshot(RaftId to, const NodeAddr& node, InstallSnapshotRequest request,
                             std::function<void(RpcResult<InstallSnapshotResponse>)> done) override;
  // Ends the calls in flight; their answers are not handed to the core.
  void cancel() { calls_.cancel(); }

 private:
  std::shared_ptr<RaftTransport> transport_;
  TaskGroup calls_;  // the calls in flight, each handing its answer to the core
};

// The error record handed to the core for a failed call.
RpcError rpc_error_of(const CallError& e);

}  // namespace tavrin::consensus::transport
