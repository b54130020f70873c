#pragma once
// The Raft call server: serves "tavrin/raft/1" to the members of the cluster, one call per stream.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tavrin/consensus/transport/call.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::consensus::transport {

using namespace raft; // the core's vocabulary

class RaftHandler : public network::ProtocolHandler, public std::enable_shared_from_this<RaftHandler> {
 public:
  // `still_listed` tells whether the agreed cluster state still lists a device as a member; a
  // removal asked by another device acts only once it does not (may be empty: nobody is listed).
  RaftHandler(std::shared_ptr<RaftInstance> raft, std::shared_ptr<network::MemberSet> members,
              std::function<bool(const NodeId&)> still_listed = {})
      : raft_(std::move(raft)),
        members_(std::move(members)),
        still_listed_(std::move(still_listed)),
        streams_(raft_->transport()->endpoint->executor(), log_unless_cancelled) {}

  // Serves one connection until it ends. The caller must be in the member set, when the
  // connection comes and again for every stream it opens.
  network::Task<Result<void>> accept(network::Connection connection) override;
  // Ends the calls being served and waits for them.
  network::Task<void> shutdown() override;
  std::string debug() const override { return "RaftHandler"; }

  // Carries out one call from `caller` and gives its answer.
  network::Task<Answer> serve_call(const NodeId& caller, Call call);

 private:
  network::Task<void> serve_stream(NodeId caller, network::Stream stream);
  // Why `caller` may not have `target` taken out of the Raft group, if it may not.
  std::optional<std::string> removal_refused(const NodeId& caller, const NodeId& target) const;

  std::shared_ptr<RaftInstance> raft_;
  std::shared_ptr<network::MemberSet> members_;
  std::function<bool(const NodeId&)> still_listed_;
  TaskGroup streams_;  // one task per call being served
};

// Registers the handler on the router under "tavrin/raft/1", behind the members-only check.
void register_raft_handler(network::Router& router, std::shared_ptr<RaftHandler> handler,
                           std::shared_ptr<network::MemberSet> members);

// The voters that removing the voter `id` takes out on the leader `self`: `id`, and when an even
// number of at least two would be left, also the highest of them that is not the leader.
std::set<RaftId> voters_removed(const std::set<RaftId>& voters, RaftId id, RaftId self);

// Takes a member out of the Raft membership (forwarded to the leader when this node does not
// lead); keeps an odd number of voters. Nothing, or the failure text.
network::Task<std::optional<std::string>> remove_node(std::shared_ptr<RaftInstance> raft, NodeId member);

}  // namespace tavrin::consensus::transport
