#pragma once
// The Raft call server: serves "tavrin/raft/1" to the members of the cluster, one call per stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tavrin/consensus/transport/call.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

// The bytes that the calls of one connection, and of one peer over all its connections, may hold
// while they arrive and are served: room for the largest frame beside the small ones.
inline constexpr std::uint64_t kConnectionCallBytes = 2 * kMaxFrameBytes;
inline constexpr std::uint64_t kPeerCallBytes = 3 * kMaxFrameBytes;

struct ServerLimits {
  std::uint64_t connection_bytes = kConnectionCallBytes;
  std::uint64_t peer_bytes = kPeerCallBytes;
  std::chrono::milliseconds frame_time = kFrameReadLimit;
};

class RaftHandler : public network::ProtocolHandler,
                    public std::enable_shared_from_this<RaftHandler> {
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

  // The bounds of calls coming in; set before the first connection (tests shorten them).
  ServerLimits limits;
  // The bytes that the calls being received and served hold now, over every peer, and the most
  // they held at once.
  const FrameBudget& call_bytes() const { return *all_; }

 private:
  network::Task<void> serve_stream(NodeId caller, network::Stream stream,
                                   std::vector<std::shared_ptr<FrameBudget>> budgets);
  std::shared_ptr<FrameBudget> peer_budget(const NodeId& peer);
  // Why `caller` may not have `target` taken out of the Raft group, if it may not.
  std::optional<std::string> removal_refused(const NodeId& caller, const NodeId& target) const;

  std::shared_ptr<RaftInstance> raft_;
  std::shared_ptr<network::MemberSet> members_;
  std::function<bool(const NodeId&)> still_listed_;
  TaskGroup streams_;  // one task per call being served
  std::shared_ptr<FrameBudget> all_ = std::make_shared<FrameBudget>(UINT64_MAX);
  std::map<NodeId, std::weak_ptr<FrameBudget>> peers_;  // of the peers with a connection open
};

// Registers the handler on the router under "tavrin/raft/1", behind the members-only check.
void register_raft_handler(network::Router& router, std::shared_ptr<RaftHandler> handler,
                           std::shared_ptr<network::MemberSet> members);

// Takes a member out of the Raft membership (forwarded to the leader when this node does not
// lead), one change at a time (see raft/removal.hpp): no change takes more than the one voter out,
// so the voters that stay keep a majority, and asking again for a member already out changes
// nothing. On the leader it first waits for a membership change under way to end. Nothing, or the
// failure text.
network::Task<std::optional<std::string>> remove_node(std::shared_ptr<RaftInstance> raft,
                                                      NodeId member);

}  // namespace tavrin::consensus::transport
