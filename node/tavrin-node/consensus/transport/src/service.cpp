/*
 * Runs one Raft node: it feeds the core with clock ticks, requests from other members and local
 * writes, and tells observers about the resulting status. Each entry point passes its input to
 * runner_ and then publishes. Storage work goes to a single separate thread, whose completions are
 * posted back to the endpoint's executor. Answers to other members wait until the storage work
 * behind them is flushed, while writes and membership changes wait for their outcome through a
 * Handoff. After stop, new requests are turned away with a stopped error.
 */
#include "tavrin/consensus/transport/service.hpp"

#include <boost/endian/conversion.hpp>

#include <random>
#include <set>

#include <boost/asio/post.hpp>

#include "async.hpp"

namespace tavrin::consensus::transport {

using namespace raft;  // the core's vocabulary

namespace asio = boost::asio;

namespace {
// Also the pace at which observers are called, since each tick publishes: up to about a hundred
// times a second, even if nothing changed.
constexpr std::chrono::milliseconds kTickEvery{10};
using WriteOutcome = std::expected<LogId, WriteError>;
}  // namespace

// Takes the first eight bytes of the node id, lowest byte first: 01 02 followed by six zero bytes
// gives 0x0201, or 513. Different devices can therefore share a Raft id, which initialize and
// add_learner check for.
RaftId raft_id_of(const NodeId& id) { return boost::endian::load_little_u64(id.bytes.data()); }

// Counts from the steady clock, so it does not jump when the wall clock is set. The value only has
// meaning next to others from the same run.
std::uint64_t RaftInstance::now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Refuses a zero id before the stores are read, then recovers the saved state and builds the
// instance around it. The offload is set before the tick loop is spawned, so that the first tick
// already finds it.
Result<std::shared_ptr<RaftInstance>> RaftInstance::start(std::shared_ptr<RaftTransport> transport,
                                                          Config config, LogStore& log,
                                                          StateMachine& machine) {
  RaftId id = raft_id_of(transport->endpoint->id());
  if (id == 0) return fail("this node's raft id is 0: make a new node key");
  auto state = recover(log, machine);
  if (!state) return fail("cannot recover the raft state: " + state.error().message());
  // A seed of 0 stands for "not set" and is replaced by a random one.
  if (config.random_seed == 0) config.random_seed = std::random_device{}();
  std::shared_ptr<RaftInstance> raft(new RaftInstance(std::move(transport), id, std::move(config),
                                                      std::move(*state), log, machine));
  // One thread, so pieces of storage work run one after another in the order they were posted.
  raft->store_thread_ = std::make_unique<asio::thread_pool>(1);
  // The offload function is stored inside the instance; a shared_ptr captured there would keep the
  // instance alive for ever.
  std::weak_ptr<RaftInstance> weak = raft;
  auto ex = raft->transport_->endpoint->executor();
  raft->runner_.set_offload([pool = raft->store_thread_.get(), ex, weak](
                                std::function<void()> work, std::function<void()> done) {
    asio::post(*pool, [work = std::move(work), done = std::move(done), ex, weak]() mutable {
      work();
      // Back on the endpoint's executor, because done and publish work on the instance's state. If
      // the instance is gone by then, the completion is dropped.
      asio::post(ex, [done = std::move(done), weak] {
        auto self = weak.lock();
        if (!self) return;
        done();
        self->publish();
      });
    });
  });
  raft->ticking_.spawn(raft->tick_loop());
  return raft;
}

// network_ is built from the member transport_, as the parameter of nearly the same name has been
// moved from by then. The tick loop is not started here: weak_from_this yields nothing until a
// shared_ptr owns the object.
RaftInstance::RaftInstance(std::shared_ptr<RaftTransport> transport, RaftId id, Config config,
                           InitialState state, LogStore& log, StateMachine& machine)
    : transport_(std::move(transport)),
      id_(id),
      network_(transport_),
      node_(id, std::move(config), std::move(state), now_ms()),
      runner_(node_, log, machine, network_),
      ticking_(transport_->endpoint->executor(), log_unless_cancelled) {}

RaftInstance::~RaftInstance() = default;

network::Task<void> RaftInstance::tick_loop() {
  std::weak_ptr<RaftInstance> weak = weak_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The strong reference lasts only for this block. Held across the wait below, it would let
      // the loop keep an instance alive that everyone else has dropped.
      auto self = weak.lock();
      if (!self || self->stopped_) co_return;
      self->runner_.tick(now_ms());
      self->publish();
    }
    timer.expires_after(kTickEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Calls the observers synchronously with one shared copy of the status. An observer must not call
// on_change, which could reallocate the vector being iterated.
void RaftInstance::publish() {
  if (observers_.empty()) return;
  Status s = node_.status();
  for (auto& o : observers_) o(s);
}

// The new observer gets the current status at once, and so do the earlier ones, which must cope
// with seeing the same status again.
void RaftInstance::on_change(std::function<void(const Status&)> observer) {
  observers_.push_back(std::move(observer));
  publish();
}

WriteError RaftInstance::stopped_error() const {
  WriteError e;
  e.kind = WriteError::Kind::Fatal;
  e.fatal = Fatal::stopped();
  return e;
}

// Only the first call has an effect. It blocks until the storage thread has finished, so it must
// not be called from storage work itself. Observers get a last status at the end.
void RaftInstance::stop() {
  if (stopped_) return;
  node_.halt(Fatal::stopped());  // every waiting write fails
  runner_.run();
  stopped_ = true;
  // The store is not touched after the stop: wait for the piece of storage work that is out.
  if (store_thread_) store_thread_->join();
  ticking_.cancel();
  network_.cancel();
  publish();
}

// Makes all the given devices voters of a single configuration. A device listed twice is harmless,
// as its address matches the entry already there; two devices with the same Raft id are refused,
// since one would overwrite the other in nodes.
std::expected<void, WriteError> RaftInstance::initialize(const std::vector<NodeId>& members) {
  if (stopped_) return std::unexpected(stopped_error());
  Membership m;
  std::set<RaftId> voters;
  for (const auto& id : members) {
    RaftId r = raft_id_of(id);
    WriteError e;
    e.kind = WriteError::Kind::BadMembership;
    if (r == 0) {
      e.text = "the device " + id.short_text() + " has raft id 0 and cannot be a member";
      return std::unexpected(e);
    }
    if (auto it = m.nodes.find(r); it != m.nodes.end() && it->second.addr != id.text()) {
      e.text = "the devices " + id.short_text() + " and " + it->second.addr.substr(0, 10) +
               " share a raft id";
      return std::unexpected(e);
    }
    voters.insert(r);
    m.nodes[r] = NodeAddr{id.text()};
  }
  m.configs = {voters};
  auto r = node_.initialize(m);
  runner_.run();
  publish();
  return r;
}

// Tells whether storage halted the node since the caller noted the count: noted 2 and now 3 means
// it did, and the reason is returned. Callers note the count before handing over their request, so
// a halt during the request itself is seen too.
std::optional<Fatal> RaftInstance::halted_since(std::uint64_t halts) const {
  if (runner_.storage_halts() == halts) return std::nullopt;
  return node_.halt_reason().value_or(Fatal::stopped());
}

// Suspends until runner_ reports the flush. The result carries no verdict, so callers check
// stopped_ and halted_since afterwards.
network::Task<void> RaftInstance::flushed() {
  auto h = std::make_shared<detail::Handoff<bool>>(co_await asio::this_coro::executor);
  runner_.after_flush([h] { h->set(true); });
  (void)co_await h->wait();
}

// The answer is ready before the flush but held back until after it: the leader counts an accepted
// entry as stored here, and it could otherwise be lost in a crash. vote and install_snapshot
// follow the same steps.
network::Task<std::expected<AppendEntriesResponse, RaftError>> RaftInstance::append_entries(
    AppendEntriesRequest r) {
  if (stopped_) co_return std::unexpected(RaftError{Fatal::stopped()});
  auto self = shared_from_this();
  const std::uint64_t halts = runner_.storage_halts();
  auto a = runner_.append_entries(r);
  publish();
  if (!a) co_return std::unexpected(RaftError{Fatal::stopped()});
  co_await flushed();
  if (stopped_) co_return std::unexpected(RaftError{Fatal::stopped()});
  if (auto f = halted_since(halts)) co_return std::unexpected(RaftError{*f});
  co_return std::move(*a);
}

// A vote must be stored before it is sent, or a node that restarts could vote for a second
// candidate in the same term.
network::Task<std::expected<VoteResponse, RaftError>> RaftInstance::vote(VoteRequest r) {
  if (stopped_) co_return std::unexpected(RaftError{Fatal::stopped()});
  auto self = shared_from_this();
  const std::uint64_t halts = runner_.storage_halts();
  auto a = runner_.vote(r);
  publish();
  if (!a) co_return std::unexpected(RaftError{Fatal::stopped()});
  co_await flushed();
  if (stopped_) co_return std::unexpected(RaftError{Fatal::stopped()});
  if (auto f = halted_since(halts)) co_return std::unexpected(RaftError{*f});
  co_return std::move(*a);
}

network::Task<std::expected<InstallSnapshotResponse, SnapshotError>> RaftInstance::install_snapshot(
    InstallSnapshotRequest r) {
  if (stopped_) co_return std::unexpected(SnapshotError{Fatal::stopped()});
  auto self = shared_from_this();
  const std::uint64_t halts = runner_.storage_halts();
  auto a = runner_.install_snapshot(r);
  publish();
  if (!a) co_return std::unexpected(SnapshotError{Fatal::stopped()});
  co_await flushed();
  if (stopped_) co_return std::unexpected(SnapshotError{Fatal::stopped()});
  if (auto f = halted_since(halts)) co_return std::unexpected(SnapshotError{*f});
  co_return std::move(*a);
}

// Completes when runner_ reports the outcome, with the entry's log id or an error. The Handoff is
// shared with the callback, so it exists as long as either side needs it; a wait that ends without
// a value is reported as stopped.
network::Task<WriteOutcome> RaftInstance::client_write(std::string command) {
  if (stopped_) co_return std::unexpected(stopped_error());
  auto self = shared_from_this();
  auto h = std::make_shared<detail::Handoff<WriteOutcome>>(co_await asio::this_coro::executor);
  runner_.client_write(std::move(command), [h](WriteOutcome r) { h->set(std::move(r)); });
  publish();
  auto r = co_await h->wait();
  co_return r ? std::move(*r) : std::unexpected(stopped_error());
}

network::Task<WriteOutcome> RaftInstance::change_membership(MembershipChange change) {
  if (stopped_) co_return std::unexpected(stopped_error());
  auto self = shared_from_this();
  auto h = std::make_shared<detail::Handoff<WriteOutcome>>(co_await asio::this_coro::executor);
  runner_.change_membership(change, [h](WriteOutcome r) { h->set(std::move(r)); });
  publish();
  auto r = co_await h->wait();
  co_return r ? std::move(*r) : std::unexpected(stopped_error());
}

network::Task<WriteOutcome> RaftInstance::add_learner(const NodeId& device) {
  RaftId r = raft_id_of(device);
  WriteError e;
  e.kind = WriteError::Kind::BadMembership;
  if (r == 0) {
    e.text = "the device " + device.short_text() +
             " has raft id 0 and cannot join: make it a new node key";
    co_return std::unexpected(e);
  }
  const auto& nodes = node_.effective_membership().membership.nodes;
  // The same device asking again passes this check and goes on to change_membership; only a
  // different address under the same Raft id is refused.
  if (auto it = nodes.find(r); it != nodes.end() && it->second.addr != device.text()) {
    e.text = "the device " + device.short_text() +
             " has the raft id of another member and cannot join: make it a new node key";
    co_return std::unexpected(e);
  }
  MembershipChange change = AddLearner{r, NodeAddr{device.text()}};
  co_return co_await change_membership(std::move(change));
}

// Keeps the cache's list of go-betweens in step with the membership. on_change calls the observer
// right away, so the list is filled before this returns.
void follow_route_members(RaftInstance& raft) {
  auto cache = raft.transport()->cache;
  NodeId self = raft.node_id();
  auto last = std::make_shared<std::optional<Membership>>();
  raft.on_change([cache, self, last](const Status& s) {
    // Status arrives with every tick, so an unchanged membership is skipped. last sits behind a
    // shared_ptr because the lambda's own captures are const.
    if (*last && **last == s.membership.membership) return;
    *last = s.membership.membership;
    cache->set_route_members(route_members_of(s.membership.membership, self));
  });
}

}  // namespace tavrin::consensus::transport
