/*
 * Carries Raft calls to other members and turns what comes back into the result types the core
 * expects. The send_* methods of TransportNetwork spawn one send coroutine per request, which goes
 * through call_member and hands the outcome to the core's callback. call_member chooses the path:
 * a recently learned route through another member, then the target itself, then the other members
 * in turn. Beneath it, call_direct shares one connection per member through a ConnectionSlot and
 * opens a new stream for each call. CallCache holds those slots and the learned routes under two
 * separate mutexes, neither of which is held across a co_await.
 */
#include "tavrin/consensus/transport/client.hpp"

#include <algorithm>

#include "async.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

// Waits until the slot is free. Cancelling the timer in unlock wakes all waiters at once, so each
// tests busy_ again: the first to run takes the slot and the others go back to waiting. The
// cancelled wait ends with an error code, which redirect_error keeps from being thrown.
network::Task<void> ConnectionSlot::lock() {
  while (busy_) {
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  busy_ = true;
}

void ConnectionSlot::unlock() {
  busy_ = false;
  wake_.cancel();
}

// The slot is created on first use and shared from then on, so calls to the same member meet at
// the same lock. Callers keep their own shared_ptr and use the slot after the map's mutex is
// released.
std::shared_ptr<ConnectionSlot> CallCache::connection_slot(const NodeId& id,
                                                           network::asio::any_io_executor ex) {
  std::lock_guard lock(connections_lock_);
  auto& slot = connections_[id];
  if (!slot) slot = std::make_shared<ConnectionSlot>(ex);
  return slot;
}

bool CallCache::connected(const NodeId& id) {
  std::lock_guard lock(connections_lock_);
  auto it = connections_.find(id);
  return it != connections_.end() && it->second->open();
}

// Gives a route only while it is younger than kRouteFresh. A stale entry is not erased here, so
// route_candidates still puts it first when a direct call fails.
std::optional<NodeId> CallCache::fresh_route(const NodeId& target) {
  std::lock_guard lock(routes_lock_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              it->second.learned_at);
  if (age >= kRouteFresh) return std::nullopt;
  return it->second.via;
}

// An empty via forgets the route; otherwise the age starts again from now, even when the same via
// is set once more.
void CallCache::set_route(const NodeId& target, std::optional<NodeId> via) {
  std::lock_guard lock(routes_lock_);
  if (via)
    entries_[target] = Route{*via, std::chrono::steady_clock::now()};
  else
    entries_.erase(target);
}

// Lists the members to try as go-between, the last known route first whatever its age, then the
// rest in the order of members_. With members A, B, C, target A and a route via C, the result is
// C, B. Without a route, via is empty and compares unequal to every id, so nobody but the target
// is left out.
std::vector<NodeId> CallCache::route_candidates(const NodeId& target) {
  std::lock_guard lock(routes_lock_);
  std::vector<NodeId> out;
  std::optional<NodeId> via;
  if (auto it = entries_.find(target); it != entries_.end()) {
    via = it->second.via;
    out.push_back(*via);
  }
  for (const auto& m : members_)
    if (m != target && m != via) out.push_back(m);
  return out;
}

void CallCache::set_route_members(std::vector<NodeId> members) {
  std::lock_guard lock(routes_lock_);
  auto listed = [&](const NodeId& id) {
    return std::find(members.begin(), members.end(), id) != members.end();
  };
  // Drops routes whose target or go-between has left. This has to come before the move below,
  // because listed reads members by reference and would find nothing in it afterwards.
  std::erase_if(entries_, [&](const auto& e) { return !listed(e.first) || !listed(e.second.via); });
  members_ = std::move(members);
}

bool CallCache::is_route_member(const NodeId& id) {
  std::lock_guard lock(routes_lock_);
  return std::find(members_.begin(), members_.end(), id) != members_.end();
}

std::vector<NodeId> CallCache::route_members() {
  std::lock_guard lock(routes_lock_);
  return members_;
}

std::optional<Route> CallCache::route(const NodeId& target) {
  std::lock_guard lock(routes_lock_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// An address that does not parse leaves the id empty rather than failing here; call_member then
// reports the member as Unreachable.
RaftClient client_for(std::shared_ptr<RaftTransport> transport, RaftId target,
                      const NodeAddr& node) {
  RaftClient c{std::move(transport), target, std::nullopt};
  if (auto id = network::parse_node_id(node.addr)) c.id = *id;
  return c;
}

// One call takes one stream: write a frame, finish the sending side, read one frame back. The call
// is held by reference only, so the caller must keep it alive until this coroutine ends.
network::Task<Result<Answer>> exchange_call(network::Connection connection, const Call& call) {
  auto stream = co_await connection.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
  const std::string text = call_json(call);
  if (auto w = co_await write_raft_frame(*stream, text); !w) co_return std::unexpected(w.error());
  if (auto f = co_await stream->finish(); !f) co_return std::unexpected(f.error());
  auto frame = co_await read_raft_frame(*stream);
  if (!frame) co_return std::unexpected(frame.error());
  co_return parse_answer(*frame);
}

namespace {

network::Task<Result<network::Connection>> dial(std::shared_ptr<network::Endpoint> endpoint,
                                                NodeId id) {
  network::NodeAddr addr{id, {}, {}};
  std::string alpn(network::kAlpnRaft);
  // Members talk at least every heartbeat: a connection silent for a few seconds has lost its
  // peer (a member that restarted cannot tell the old connection so).
  network::TransportSettings settings{std::chrono::milliseconds(1000),
                                      std::chrono::milliseconds(5000)};
  co_return co_await endpoint->connect(std::move(addr), std::move(alpn), settings);
}

// Owns the call in its own coroutine frame, which gives the reference taken by exchange_call
// something to point at for as long as the exchange runs.
network::Task<Result<Answer>> exchange_owned(network::Connection connection, Call call) {
  co_return co_await exchange_call(std::move(connection), call);
}

}  // namespace

// The slot is locked only while a connection is looked up or dialled; the exchange runs after it
// is released, so calls to one member can overlap on separate streams. A failed dial is reported
// as Unreachable, a failure after that as Network, in which case the member may already have acted
// on the call.
network::Task<CallResult> call_direct(std::shared_ptr<RaftTransport> transport, NodeId id,
                                      Call call) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = transport->cache->connection_slot(id, ex);
  network::Connection conn;
  {
    // Must be read before waiting for the lock, or it could not show that a dial ended meanwhile.
    // If two calls arrive at count 4 and the first one's dial fails, the count becomes 5; the
    // second sees 5 against its 4 and takes over that failure instead of waiting through another
    // dial.
    const std::uint64_t dials_before = slot->dials;
    co_await slot->lock();
    // Let go of the slot on every way out of the block, a cancelled wait included.
    struct Holding {
      ConnectionSlot& slot;
      ~Holding() { slot.unlock(); }
    } holding{*slot};
    if (slot->open()) {
      conn = *slot->connection;
    } else if (slot->dials != dials_before && slot->failure) {
      // A dial that ended while this call waited failed: the member is out of reach now.
      co_return std::unexpected(*slot->failure);
    } else {
      auto dialling = dial(transport->endpoint, id);
      auto dialled = co_await detail::within(transport->late_calls, std::move(dialling),
                                             transport->dial_limit);
      ++slot->dials;
      if (!dialled || !*dialled) {
        slot->failure = CallError{CallError::Kind::Unreachable,
                                  dialled ? dialled->error().message : "dialing timed out"};
        co_return std::unexpected(*slot->failure);
      }
      slot->failure.reset();
      conn = **dialled;
      slot->connection = conn;
    }
  }
  auto exchange = exchange_owned(conn, std::move(call));
  auto answer =
      co_await detail::within(transport->late_calls, std::move(exchange), transport->answer_limit);
  if (!answer) co_return std::unexpected(CallError{CallError::Kind::Network, "no answer in time"});
  if (!*answer)
    co_return std::unexpected(CallError{CallError::Kind::Network, answer->error().message});
  co_return std::move(**answer);
}

// Wraps the call in a Pass for the member via. A Refused answer becomes an Unreachable error,
// which makes call_member go on to its next choice; call_direct would hand the same answer back as
// a success.
network::Task<CallResult> call_through(std::shared_ptr<RaftTransport> transport, NodeId via,
                                       NodeId target, Call call) {
  Call pass{call::Pass{target.text(), std::make_shared<const Call>(std::move(call))}};
  auto answer = co_await call_direct(std::move(transport), via, std::move(pass));
  if (!answer) co_return answer;
  if (auto* refused = std::get_if<answer::Refused>(&answer->v))
    co_return std::unexpected(CallError{CallError::Kind::Unreachable, refused->text});
  co_return answer;
}

network::Task<CallResult> call_member(const RaftClient& client, Call call) {
  if (!client.id)
    co_return std::unexpected(CallError{CallError::Kind::Unreachable, "a member without an id"});
  // A copy of the shared_ptr, which keeps the cache reference below valid across the awaits.
  auto transport = client.transport;
  const NodeId id = *client.id;
  auto& cache = *transport->cache;
  // A route through another member was learned when a direct call failed; a connection of our own
  // to the target, made since, is used instead. A route that fails is forgotten: else every call
  // would wait on a member that went away before trying the target itself.
  if (auto via = cache.fresh_route(id); via && !cache.connected(id)) {
    auto answer = co_await call_through(transport, *via, id, call);
    if (answer) co_return answer;
    // Other calls may have changed the route during the await, so it is erased only if it is still
    // the one that failed.
    if (cache.fresh_route(id) == via) cache.set_route(id, std::nullopt);
  }
  auto direct = co_await call_direct(transport, id, call);
  if (direct) {
    cache.set_route(id, std::nullopt);
    co_return direct;
  }
  // Any failure of the direct call leads here, a late answer included, so the target can receive
  // the same call twice. The candidates are a copy, unaffected by route changes made while a call
  // is awaited.
  for (const auto& candidate : cache.route_candidates(id)) {
    auto answer = co_await call_through(transport, candidate, id, call);
    if (answer) {
      cache.set_route(id, candidate);
      co_return answer;
    }
  }
  // With every path exhausted, the error of the direct call is returned, not that of the last
  // candidate.
  co_return direct;
}

// Leaves out this node, which is no go-between for itself, and nodes whose address is not a node
// id.
std::vector<NodeId> route_members_of(const Membership& membership, const NodeId& self) {
  std::vector<NodeId> out;
  for (const auto& [raft_id, node] : membership.nodes) {  // a map: ascending Raft ids
    auto id = network::parse_node_id(node.addr);
    if (!id || *id == self) continue;
    out.push_back(*id);
  }
  return out;
}

RpcError rpc_error_of(const CallError& e) {
  RpcError out;
  out.kind = e.kind == CallError::Kind::Unreachable ? RpcError::Kind::Unreachable
                                                    : RpcError::Kind::Network;
  out.error = ErrorChain::of("CallError", e.text);
  return out;
}

namespace {

RpcError another_call() {
  RpcError out;
  out.kind = RpcError::Kind::Network;
  out.error = ErrorChain::of("CallError", "the member answered another call");
  return out;
}

RpcError remote(RaftId target, SnapshotError e) {
  RpcError out;
  out.kind = RpcError::Kind::Remote;
  out.target = target;
  out.remote = std::move(e);
  return out;
}

// Runs one call and reports to done once, whether it succeeded or not. Client and call are taken
// by value because the coroutine outlives the send_* method that spawned it.
template <class AnswerT, class Response, class Err>
network::Task<void> send(RaftClient client, Call call,
                         std::function<void(RpcResult<Response>)> done) {
  auto answer = co_await call_member(client, std::move(call));
  // Stays in place when the answer is of another type than AnswerT, a Refused included.
  RpcResult<Response> out = std::unexpected(another_call());
  if (!answer) {
    out = std::unexpected(rpc_error_of(answer.error()));
  } else if (auto* a = std::get_if<AnswerT>(&answer->v)) {
    // The member's own error travels as a SnapshotError in each case; a RaftError is converted by
    // carrying over its fatal part.
    if (a->result)
      out = std::move(*a->result);
    else if constexpr (std::is_same_v<Err, SnapshotError>)
      out = std::unexpected(remote(client.target, a->result.error()));
    else
      out = std::unexpected(remote(client.target, SnapshotError{a->result.error().fatal}));
  }
  // The core takes answers only from outside its own calls.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  done(std::move(out));
}

}  // namespace

void TransportNetwork::send_append_entries(
    RaftId to, const NodeAddr& node, AppendEntriesRequest request,
    std::function<void(RpcResult<AppendEntriesResponse>)> done) {
  // client_for reads node before the coroutine is spawned, so the core's reference need not
  // outlive this method.
  calls_.spawn(send<answer::Append, AppendEntriesResponse, RaftError>(
      client_for(transport_, to, node), Call{call::Append{std::move(request)}}, std::move(done)));
}

void TransportNetwork::send_vote(RaftId to, const NodeAddr& node, VoteRequest request,
                                 std::function<void(RpcResult<VoteResponse>)> done) {
  calls_.spawn(send<answer::Vote, VoteResponse, RaftError>(
      client_for(transport_, to, node), Call{call::Vote{std::move(request)}}, std::move(done)));
}

void TransportNetwork::send_install_snapshot(
    RaftId to, const NodeAddr& node, InstallSnapshotRequest request,
    std::function<void(RpcResult<InstallSnapshotResponse>)> done) {
  calls_.spawn(send<answer::Snapshot, InstallSnapshotResponse, SnapshotError>(
      client_for(transport_, to, node), Call{call::Snapshot{std::move(request)}}, std::move(done)));
}

}  // namespace tavrin::consensus::transport
