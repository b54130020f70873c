#pragma once
// How the Raft core reaches other members. A call is sent by one of the three operations and its
// outcome is handed to `done` later, on the thread that runs the core, never from inside the
// call itself. A call that is never answered may leave `done` uncalled: the core sends again.
#include <expected>
#include <functional>

#include "tavrin/consensus/raft/errors.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

template <class T>
using RpcResult = std::expected<T, RpcError>;

class Network {
 public:
  virtual ~Network() = default;
  virtual void send_append_entries(RaftId to, const NodeAddr& node, AppendEntriesRequest request,
                                   std::function<void(RpcResult<AppendEntriesResponse>)> done) = 0;
  virtual void send_vote(RaftId to, const NodeAddr& node, VoteRequest request,
                         std::function<void(RpcResult<VoteResponse>)> done) = 0;
  virtual void send_install_snapshot(
      RaftId to, const NodeAddr& node, InstallSnapshotRequest request,
      std::function<void(RpcResult<InstallSnapshotResponse>)> done) = 0;
};

}  // namespace tavrin::consensus::raft
