// Submitting changes to the cluster log, its bootstrap and reconcile, and the Raft membership
// upkeep.
#include "tavrin/service/log/cluster_log.hpp"

#include <algorithm>
#include <iostream>
#include <list>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>

#include "tavrin/consensus/transport/signed.hpp"
#include "tavrin/membership/token.hpp"

#include "tavrin/service/log/describe.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::log {

namespace asio = boost::asio;
namespace cs = consensus::state;
namespace raft = consensus::raft;

// The timers of the coroutines that wait for an applied entry or for the change lock; all of them
// live on the executor, so plain containers serve.
struct ClusterLog::Waiters {
  // Pointers to timers that live in the waiting coroutines. The lists do not own them; Enlisted
  // takes each one out before its timer is destroyed.
  std::list<asio::steady_timer*> applied;
  std::optional<raft::LogId> last_applied;
  bool changing = false;
  std::list<asio::steady_timer*> lock_queue;
};

namespace {

// Holds a timer in a wait list for as long as the coroutine waits, also when it is cancelled.
struct Enlisted {
  // A std::list keeps an iterator valid while other entries come and go, so each waiter can erase
  // its own entry in whatever order they finish.
  std::list<asio::steady_timer*>& list;
  std::list<asio::steady_timer*>::iterator it;
  Enlisted(std::list<asio::steady_timer*>& l, asio::steady_timer* t)
      : list(l), it(l.insert(l.end(), t)) {}
  ~Enlisted() { list.erase(it); }
};

// The change lock: one submission of this node at a time, in the order they came.
struct ChangeLock {
  // Keeps the Waiters alive, since the two raw pointers below point into it and the destructor
  // writes through them.
  std::shared_ptr<void> keep;
  bool* changing;
  std::list<asio::steady_timer*>* queue;
  ~ChangeLock() {
    *changing = false;
    // Cancelling only wakes the first waiter and does not hand it the lock: it tests the flag
    // again in its own loop. The flag must therefore be cleared before this.
    if (!queue->empty()) queue->front()->cancel();
  }
};

}  // namespace

// The Raft id is the first eight bytes of the node id, lowest byte first: bytes 01 02 followed by
// zeros give 0x0201 = 513. The upkeep derives anchor ids the same way, and the two must stay alike
// or anchors would match no node.
raft::RaftId raft_node_id(const NodeId& id) {
  return boost::endian::load_little_u64(id.bytes.data());
}

bool is_computer_platform(std::uint32_t platform) { return platform >= 1 && platform <= 3; }

// An empty anchor set means no restriction. Anchors narrow the choice among computers; they do not
// let another kind of device in.
bool is_raft_candidate(bool computer, const std::set<std::string>& anchors, const NodeId& id) {
  return computer && (anchors.empty() || anchors.contains(id.text()));
}

// Holds the number between 1 and 5 and rounds even numbers down, because an even voter bears no
// more failures than the odd number below it: 0 gives 1, 2 gives 1, 4 gives 3, 9 gives 5.
std::size_t voter_target(std::size_t total) {
  std::size_t t = std::clamp<std::size_t>(total, 1, 5);
  return t % 2 == 0 ? t - 1 : t;
}

std::shared_ptr<ClusterLog> ClusterLog::make(ClusterLogParts parts) {
  std::shared_ptr<ClusterLog> log(new ClusterLog(std::move(parts)));
  // The Raft callback holds a weak pointer, so it does not keep the log alive and does nothing
  // once the log is gone. It can be registered only after the shared pointer exists, hence here
  // and not in the constructor.
  std::weak_ptr<ClusterLog> weak = log;
  log->parts_.raft->on_change([weak](const raft::Status& s) {
    auto self = weak.lock();
    if (!self) return;
    // Runs before the comparison below, because a halt can arrive without any new entry applied.
    self->note_halt(s.halt);
    // Status changes that applied nothing, such as a new leader, must not wake the waiters.
    if (self->waiters_->last_applied == s.applied) return;
    self->waiters_->last_applied = s.applied;
    self->notify_applied();
  });
  return log;
}

ClusterLog::ClusterLog(ClusterLogParts parts)
    : parts_(std::move(parts)), waiters_(std::make_shared<Waiters>()) {}

ClusterLog::~ClusterLog() = default;

std::shared_ptr<const Agreed> ClusterLog::agreed() const { return parts_.agreed.latest(); }

namespace {
bool storage_halt(const std::optional<raft::Fatal>& halt) {
  return halt && halt->kind == raft::Fatal::Kind::StorageError;
}
}  // namespace

// Returns the halt's text only for a storage error; a normal stop of Raft does not count as stale.
std::optional<std::string> ClusterLog::stale() const {
  auto halt = parts_.raft->status().halt;
  if (!storage_halt(halt)) return std::nullopt;
  return halt->message();
}

void ClusterLog::note_halt(const std::optional<raft::Fatal>& halt) {
  if (halt && halt->kind == raft::Fatal::Kind::Stopped)
    return;  // the service stops: nothing to say
  const bool halted = storage_halt(halt);
  // Reports only a change of state, so repeated status calls during one halt print one line, and
  // the recovery prints one more.
  if (halted == said_halted_) return;
  said_halted_ = halted;
  const std::string line =
      halted ? "tavrin: " + halt->message() + "\n"
             : "tavrin: the raft store works again: this member follows the cluster log again\n";
  if (parts_.to_errors)
    parts_.to_errors(line);
  else
    std::cerr << line << std::flush;
}

std::string ClusterLog::signer() const { return parts_.node_key.id(); }

bool ClusterLog::is_leader() const {
  return !parts_.raft->stopped() && parts_.raft->status().role == raft::Role::Leader;
}

void ClusterLog::notify_applied() {
  // Asio does not run a handler inside cancel, so no waiter resumes and erases its entry while
  // this loop walks the list.
  for (auto* t : waiters_->applied) t->cancel();
}

// Returns at the next applied entry or at the deadline, without saying which, so the caller must
// look at the state again. The error is redirected because a cancelled timer is the normal wake-up
// here and must not throw.
network::Task<void> ClusterLog::wait_applied(std::uint64_t,
                                             std::chrono::steady_clock::time_point deadline) {
  auto keep = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Enlisted in(waiters_->applied, &timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// An empty result is success and a text is the failure. Success covers the write alone;
// submit_change checks separately what was applied.
network::Task<std::optional<std::string>> ClusterLog::write(Command command) {
  auto keep = shared_from_this();
  auto r = co_await consensus::transport::write_command(parts_.raft, std::move(command),
                                                        parts_.write_limits);
  if (r) co_return std::nullopt;
  co_return r.error().message();
}

// Signs the change with the current change count, writes it, waits for the count to move and then
// reads the newest audit entry to see whose change landed. Returns nothing on success, otherwise a
// text for the user.
network::Task<std::optional<std::string>> ClusterLog::submit_change(Change change) {
  auto keep = shared_from_this();
  auto w = waiters_;
  // 1. The change lock, held until this call returns.
  while (w->changing) {
    // This timer never expires by itself; only the release of the lock cancels it.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    Enlisted in(w->lock_queue, &timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Nothing suspends between leaving the loop and setting the flag, so two coroutines on the
  // executor cannot both take the lock.
  w->changing = true;
  ChangeLock lock{w, &w->changing, &w->lock_queue};

  const std::string me = signer();
  // Made once and compared below with the audit entry, so it has to come from the same function
  // that the apply uses.
  const std::string what = describe_change(change);
  const auto* approved = change.get<cs::change::Approved>();
  // An approval is recorded under the approver's key and not under this node's.
  const std::string expected = approved ? approved->key : me;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // With a count of 7, the change is signed for 7 and the loop waits for 8 or more. If another
    // node's change took that place, the next attempt signs for the new count.
    const std::uint64_t n = agreed()->changes;
    Command command = consensus::transport::sign_change_now(parts_.node_key, n, change);
    if (auto e = co_await write(std::move(command))) co_return e;
    const auto deadline = std::chrono::steady_clock::now() + parts_.apply_wait;
    for (;;) {
      if (agreed()->changes > n) break;
      if (std::chrono::steady_clock::now() >= deadline)
        co_return "the cluster did not take the change";
      co_await wait_applied(n, deadline);
    }
    auto state = agreed();
    if (!state->audit.empty()) {
      const auto& last = state->audit.back();
      // Author and text must both match; a higher count alone could be the work of another node.
      if (last.by.ends_with(expected) && last.what == what) co_return std::nullopt;
    }
  }
  co_return "other changes kept coming first: try again";
}

// Sets up the group, then the seed, then the signed changes, each only where it is lacking, so
// that running it again after a restart is harmless. Returns false when Raft is stopped or the
// group cannot be made.
network::Task<bool> ClusterLog::bootstrap() {
  auto keep = shared_from_this();
  auto& raft = parts_.raft;
  // 1-2. The Raft group: this one node when it has never had one.
  if (raft->stopped()) co_return false;
  const raft::Status status = raft->status();
  // Either a known membership or any log entry shows that a group existed. Both are looked at, so
  // that a node with a history does not start a second group.
  const bool initialised =
      !status.membership.membership.nodes.empty() || status.last_log_id.has_value();
  if (!initialised) {
    std::vector<NodeId> only;
    only.push_back(raft->node_id());
    if (!raft->initialize(only)) co_return false;
  }
  // 3-4. Seed the log with the membership of the state store.
  if (agreed()->name.empty()) {
    // An empty cluster name marks a log that was not seeded yet. The name is written first, and
    // reconcile looks at it before it adds relays.
    std::vector<Command> seed;
    seed.emplace_back(cs::command::SetName{parts_.cluster_name});
    std::vector<std::string> relays;
    if (parts_.state_store)
      if (auto r = device::read_relays(*parts_.state_store)) relays = std::move(*r);
    seed.emplace_back(cs::command::SetRelays{std::move(relays)});
    if (parts_.state_store)
      if (auto members = device::load_members(*parts_.state_store))
        for (const auto& m : *members)
          if (!m.membership_token.empty())
            seed.emplace_back(cs::command::AddMember{m.id.text(), m.membership_token});
    for (auto& c : seed) (void)co_await write(std::move(c));
  }
  // 5. Begin the signed changes.
  if (agreed()->changes == 0) {
    Change begin = cs::change::Begin{};
    (void)co_await submit_change(std::move(begin));
  }
  // Says that the steps were run, not that each write was accepted: their results are dropped
  // above.
  seeded_.store(true);
  co_return true;
}

// Compares the state store with one copy of the agreed state, collects what is lacking and writes
// it at the end. The follower runs it at start-up and after each change of leader.
network::Task<void> ClusterLog::reconcile() {
  auto keep = shared_from_this();
  if (!parts_.state_store || parts_.raft->stopped()) co_return;
  if (parts_.raft->status().membership.membership.nodes.empty()) co_return;  // no Raft group yet
  auto state = agreed();
  std::vector<Command> missing;
  // The relays: only while the log is still being seeded; afterwards they change by signed changes.
  if (state->changes == 0 && !state->name.empty()) {
    if (auto relays = device::read_relays(*parts_.state_store)) {
      // One stored relay missing from the state is enough, and then the whole stored list is
      // written. Relays that only the state has do not trigger a write.
      bool lacking = false;
      for (const auto& r : *relays)
        lacking = lacking ||
                  std::find(state->relays.begin(), state->relays.end(), r) == state->relays.end();
      if (lacking) missing.emplace_back(cs::command::SetRelays{std::move(*relays)});
    }
  }
  // The members: every stored one with a token that verifies, that the cluster neither lists nor
  // removed.
  if (parts_.cluster_id) {
    if (auto members = device::load_members(*parts_.state_store)) {
      for (const auto& m : *members) {
        if (m.membership_token.empty()) continue;
        const std::string id = m.id.text();
        // The removed set matters as much as the members: a token still in the store would
        // otherwise bring a removed member back.
        if (state->members.contains(id) || state->removed.contains(id)) continue;
        if (!people::token_carries_admin(*parts_.cluster_id, m.id, m.membership_token,
                                         state->revoked))
          continue;
        missing.emplace_back(cs::command::AddMember{id, m.membership_token});
      }
    }
  }
  for (auto& c : missing) (void)co_await write(std::move(c));
}

// Brings computers into the group as learners, then raises learners that have caught up to voters.
// It does one pass and ignores the results; the follower calls it on each tick while this node
// leads, so what failed is tried again.
network::Task<void> ClusterLog::upkeep_raft_membership(const UpkeepSources& sources) {
  auto keep = shared_from_this();
  auto& raft = parts_.raft;
  if (raft->stopped()) co_return;
  // Copies, each taken and released at once.
  std::set<raft::RaftId> nodes;
  for (const auto& [id, addr] : raft->status().membership.membership.nodes) nodes.insert(id);
  const auto platforms =
      sources.platforms ? sources.platforms() : std::map<NodeId, std::uint32_t>{};
  const auto removing = sources.removing ? sources.removing() : std::set<NodeId>{};
  const auto state = agreed();
  const std::set<std::string>& anchors = state->anchors;
  const auto members = sources.members ? sources.members->list() : std::vector<NodeId>{};

  // Learners.
  for (const auto& id : members) {
    if (removing.contains(id)) continue;
    auto p = platforms.find(id);
    // A member whose platform is not known yet does not count as a computer and waits for a later
    // pass.
    const bool computer = p != platforms.end() && is_computer_platform(p->second);
    if (!is_raft_candidate(computer, anchors, id)) continue;
    if (nodes.contains(raft_node_id(id))) continue;
    // Tested for each member, because leadership can be lost while the previous learner was being
    // added.
    if (!is_leader()) break;
    (void)co_await raft->add_learner(id);
  }

  // Voters.
  if (raft->stopped()) co_return;
  // Read afresh, since adding learners may have taken time and changed the membership and the last
  // entry.
  const raft::Status s = raft->status();
  if (s.role != raft::Role::Leader || !s.last_log_id) co_return;
  const std::set<raft::RaftId> voters = s.membership.membership.voters();
  std::set<raft::RaftId> anchor_ids;
  for (const auto& a : anchors)
    if (auto key = cs::decode_signer(a); key && a.size() == 64)
      anchor_ids.insert(boost::endian::load_little_u64(key->bytes.data()));
  // A learner on its way out (being removed, or removed from the cluster) is never made a voter
  // again: its removal would then have to take a voter out once more.
  std::set<raft::RaftId> staying;
  for (const auto& id : members)
    if (!removing.contains(id) && !state->removed.contains(id.text()))
      staying.insert(raft_node_id(id));
  std::vector<raft::RaftId> candidates;
  for (const auto& [id, addr] : s.membership.membership.nodes) {
    if (voters.contains(id) || !staying.contains(id)) continue;
    auto r = s.replicated.find(id);
    if (r == s.replicated.end() || !r->second) continue;
    // A learner may be one entry behind at most: with the last entry at 120, 119 qualifies and 118
    // does not. A voter far behind would count towards the majority without being able to confirm
    // new entries.
    if (r->second->index + 1 < s.last_log_id->index) continue;
    if (!anchor_ids.empty() && !anchor_ids.contains(id)) continue;
    candidates.push_back(id);
  }
  // Counts present voters and ready learners together: 1 voter and 1 candidate give 1, so nothing
  // changes, while 1 and 2 give 3. With 3 voters, a fourth computer waits until a fifth is ready.
  const std::size_t target = voter_target(voters.size() + candidates.size());
  if (target <= voters.size()) co_return;
  // Starts from the present voters, so this pass only adds and does not vote anyone out.
  std::set<raft::RaftId> next = voters;
  for (std::size_t i = 0; i < target - voters.size() && i < candidates.size(); ++i)
    next.insert(candidates[i]);
  raft::MembershipChange change = raft::ChangeVoters{next, true};
  (void)co_await raft->change_membership(std::move(change));
}

}  // namespace tavrin::service::log
