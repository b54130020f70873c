#include "tavrin/consensus/transport/server.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "tavrin/consensus/raft/removal.hpp"

#include "async.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

network::Task<Result<void>> RaftHandler::accept(network::Connection connection) {
  auto self = shared_from_this();
  const NodeId caller = connection.remote_id();
  const std::vector<std::shared_ptr<FrameBudget>> budgets{
      std::make_shared<FrameBudget>(limits.connection_bytes), peer_budget(caller), all_};
  for (;;) {
    if (!network::member_set_contains(*members_, caller)) {
      connection.close(network::kCloseNotMember, network::kNotMemberReason);
      co_return Result<void>{};
    }
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return Result<void>{};
    // The membership may have changed while the connection stayed open.
    if (!network::member_set_contains(*members_, caller)) {
      stream->reset(network::kCloseNotMember);
      connection.close(network::kCloseNotMember, network::kNotMemberReason);
      co_return Result<void>{};
    }
    self->streams_.spawn(self->serve_stream(caller, std::move(*stream), budgets));
  }
}

network::Task<void> RaftHandler::shutdown() {
  auto self = shared_from_this();
  co_await streams_.close();
}

std::shared_ptr<FrameBudget> RaftHandler::peer_budget(const NodeId& peer) {
  std::erase_if(peers_, [](const auto& p) { return p.second.expired(); });
  auto& slot = peers_[peer];
  auto budget = slot.lock();
  if (!budget) slot = budget = std::make_shared<FrameBudget>(limits.peer_bytes);
  return budget;
}

network::Task<void> RaftHandler::serve_stream(NodeId caller, network::Stream stream,
                                              std::vector<std::shared_ptr<FrameBudget>> budgets) {
  auto self = shared_from_this();
  // The frame's bytes count until the call is served (the call holds their content).
  FrameHold hold(std::move(budgets));
  auto frame = co_await read_raft_frame(stream, limits.frame_time, &hold);
  if (!frame) co_return;
  auto call = parse_call(*frame);
  *frame = std::string();
  if (!call) co_return;
  Answer answer = co_await serve_call(caller, std::move(*call));
  hold.release();
  const std::string text = answer_json(answer);
  if (!co_await write_raft_frame(stream, text)) co_return;
  (void)co_await stream.finish();
}

network::Task<Answer> RaftHandler::serve_call(const NodeId& caller, Call call) {
  auto self = shared_from_this();
  // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
  if (auto* a = std::get_if<call::Append>(&call.v)) {
    AppendEntriesRequest request = std::move(a->request);
    auto r = co_await raft_->append_entries(std::move(request));
    co_return Answer{answer::Append{std::move(r)}};
  }
  if (auto* v = std::get_if<call::Vote>(&call.v)) {
    VoteRequest request = std::move(v->request);
    auto r = co_await raft_->vote(std::move(request));
    co_return Answer{answer::Vote{std::move(r)}};
  }
  if (auto* s = std::get_if<call::Snapshot>(&call.v)) {
    // The chunks of a snapshot are kept until its last one: their sum is bounded.
    if (s->request.offset > kMaxSnapshotBytes ||
        s->request.data.size() > kMaxSnapshotBytes - s->request.offset)
      co_return Answer{
          answer::Refused{"a snapshot over " + std::to_string(kMaxSnapshotBytes >> 20) + " MiB"}};
    InstallSnapshotRequest request = std::move(s->request);
    auto r = co_await raft_->install_snapshot(std::move(request));
    co_return Answer{answer::Snapshot{std::move(r)}};
  }
  if (auto* w = std::get_if<call::Write>(&call.v)) {
    std::string command = consensus::state::command_json(w->command);
    auto r = co_await raft_->client_write(std::move(command));
    co_return Answer{
        answer::Write{r ? std::nullopt : std::optional<std::string>(r.error().message())}};
  }
  if (auto* rm = std::get_if<call::RemoveNode>(&call.v)) {
    auto target = network::parse_node_id(rm->id);
    if (!target) co_return Answer{answer::Refused{"not a member id"}};
    if (auto refused = removal_refused(caller, *target))
      co_return Answer{answer::RemoveNode{std::move(*refused)}};
    auto removed = co_await remove_node(raft_, *target);
    co_return Answer{answer::RemoveNode{std::move(removed)}};
  }
  auto& pass = std::get<call::Pass>(call.v);
  if (std::holds_alternative<call::Pass>(pass.call->v))
    co_return Answer{answer::Refused{"a call is passed on once"}};
  // A removal passed on is judged by who asked for it, not by the member that passes it on: else a
  // member could have the target itself pass on its removal and slip past the check.
  if (auto* rm = std::get_if<call::RemoveNode>(&pass.call->v)) {
    auto target = network::parse_node_id(rm->id);
    if (!target) co_return Answer{answer::Refused{"not a member id"}};
    if (auto refused = removal_refused(caller, *target))
      co_return Answer{answer::RemoveNode{std::move(*refused)}};
  }
  auto to = network::parse_node_id(pass.to);
  auto transport = raft_->transport();
  if (!to || !transport->cache->is_route_member(*to))
    co_return Answer{answer::Refused{"not a member"}};
  auto answer = co_await call_direct(transport, *to, *pass.call);
  if (!answer)
    co_return Answer{
        answer::Refused{"it does not reach " + to->short_text() + ": " + answer.error().text}};
  co_return std::move(*answer);
}

std::optional<std::string> RaftHandler::removal_refused(const NodeId& caller,
                                                        const NodeId& target) const {
  // Another device may take a member out only once the cluster no longer lists it.
  if (target != caller && still_listed_ && still_listed_(target))
    return "the device " + target.short_text() +
           " is still a member of the cluster: remove it from the cluster first";
  return std::nullopt;
}

void register_raft_handler(network::Router& router, std::shared_ptr<RaftHandler> handler,
                           std::shared_ptr<network::MemberSet> members) {
  router.add(std::string(network::kAlpnRaft),
             std::make_shared<network::MembersOnly>(std::move(handler), std::move(members)));
}

namespace {

// How long a removal waits for a membership change under way to end, or for a leader to be known
// after this node handed over, before it goes on: within the time a caller waits for the answer.
constexpr auto kSettleLimit = std::chrono::seconds(3);
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
// A removal is at most three changes (the voter, its node, one voter to keep the number odd); the
// bound only guards against a membership that others keep changing meanwhile.
constexpr int kMaxSteps = 6;

// Whether the membership in force is a single configuration and committed: the core takes no
// other change until then.
bool settled(const Status& s) {
  const LoggedMembership& m = s.membership;
  return !m.membership.is_joint() &&
         (!m.log_id || (s.committed && s.committed->index >= m.log_id->index));
}

// Waits while `pending` holds of the status, at most kSettleLimit.
template <class Pred>
network::Task<void> wait_while(const std::shared_ptr<RaftInstance>& raft, Pred pending) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (!raft->stopped() && pending(raft->status()) && std::chrono::steady_clock::now() < deadline)
    co_await detail::sleep_for(kSettlePoll);
}

network::Task<std::optional<std::string>> forward_removal(const std::shared_ptr<RaftInstance>& raft,
                                                          const Status& s, const NodeId& member) {
  const Membership& m = s.membership.membership;
  if (!s.leader || !m.nodes.contains(*s.leader)) co_return "no leader is known yet";
  auto client = client_for(raft->transport(), *s.leader, m.nodes.at(*s.leader));
  Call call{call::RemoveNode{member.text()}};
  auto answer = co_await call_member(client, std::move(call));
  if (!answer) co_return answer.error().text;
  if (auto* r = std::get_if<answer::RemoveNode>(&answer->v)) co_return r->error;
  co_return "the leader answered something else";
}

}  // namespace

network::Task<std::optional<std::string>> remove_node(std::shared_ptr<RaftInstance> raft,
                                                      NodeId member) {
  const RaftId id = raft_id_of(member);
  // Once this node led during the removal, a handover (its own removal from the voters, made here
  // or by a removal asked at the same time) waits for the next leader, which takes the remaining
  // steps; a follower that never led answers at once.
  bool led = false;
  for (int step = 0; step < kMaxSteps; ++step) {
    // A removal asked again while one is under way (or while any change is) waits for it and then
    // finds only what is left to do.
    co_await wait_while(raft, [&](const Status& st) {
      led = led || st.role == Role::Leader;
      return st.role == Role::Leader ? !settled(st) : led && !st.leader;
    });
    const Status s = raft->status();
    if (s.role != Role::Leader) co_return co_await forward_removal(raft, s, member);
    auto next = next_removal_step(s.membership.membership, id, raft->id());
    if (!next) co_return std::nullopt;
    auto r = co_await raft->change_membership(std::move(*next));
    // Another change came first (the upkeep's, or a removal asked at the same time): wait for it
    // and look again.
    if (!r && r.error().kind == WriteError::Kind::InProgress) continue;
    if (!r) co_return r.error().message();
  }
  co_return "the membership kept changing: try again";
}

}  // namespace tavrin::consensus::transport
