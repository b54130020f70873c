/*
 * Runs a whole Raft cluster in one process on simulated time, and checks the protocol's safety
 * rules as it goes. Timer ticks, network calls and forwarded writes are callbacks in one queue
 * ordered by due time; run_until pops them, moves now_ forward, then takes down members that died
 * and runs check. Each member keeps its log and state machine across a crash, while its node and
 * runner are dropped and built anew by start. The committed, acknowledged and applied histories
 * belong to the cluster, so they outlast any member. The first broken rule is kept in violation_
 * and ends the run.
 */
#include "sim.hpp"

#include "tavrin/consensus/raft/wire.hpp"

#include <algorithm>
#include <cstdlib>

namespace tavrin::consensus::raft::sim {

namespace {
// Prints term/node/index, so term 2, node 1, index 7 gives "2/1/7".
std::string id_text(const std::optional<LogId>& id) {
  if (!id) return "none";
  return std::to_string(id->leader_id.term) + "/" + std::to_string(id->leader_id.node_id) + "/" +
         std::to_string(id->index);
}
}  // namespace

// The network as one member sees it.
class Cluster::Net : public Network {
 public:
  Net(Cluster& c, RaftId from) : c_(c), from_(from) {}

  void send_append_entries(RaftId to, const NodeAddr&, AppendEntriesRequest request,
                           std::function<void(RpcResult<AppendEntriesResponse>)> done) override {
    // The size check has to come before the request is moved into the closure below.
    bounded(request);
    call<AppendEntriesResponse>(to, std::move(done), [req = std::move(request)](Runner& r) {
      std::optional<RpcResult<AppendEntriesResponse>> out;
      // The result has two layers: an empty optional means the member stopped while serving, so
      // the caller hears nothing, while an error inside it is sent back as a remote failure.
      if (auto a = r.append_entries(req)) {
        if (*a)
          out = **a;
        else
          out = std::unexpected(remote(a->error().fatal));
      }
      return out;
    });
  }
  void send_vote(RaftId to, const NodeAddr&, VoteRequest request,
                 std::function<void(RpcResult<VoteResponse>)> done) override {
    bounded(request);
    call<VoteResponse>(to, std::move(done), [req = std::move(request)](Runner& r) {
      std::optional<RpcResult<VoteResponse>> out;
      if (auto a = r.vote(req)) {
        if (*a)
          out = **a;
        else
          out = std::unexpected(remote(a->error().fatal));
      }
      return out;
    });
  }
  void send_install_snapshot(
      RaftId to, const NodeAddr&, InstallSnapshotRequest request,
      std::function<void(RpcResult<InstallSnapshotResponse>)> done) override {
    bounded(request);
    call<InstallSnapshotResponse>(to, std::move(done), [req = std::move(request)](Runner& r) {
      std::optional<RpcResult<InstallSnapshotResponse>> out;
      if (auto a = r.install_snapshot(req)) {
        if (*a) {
          out = **a;
        } else {
          // The error here is already a SnapshotError and is passed on whole; the other two calls
          // have only a Fatal, which remote() wraps into one.
          RpcError e;
          e.kind = RpcError::Kind::Remote;
          e.remote = a->error();
          out = std::unexpected(e);
        }
      }
      return out;
    });
  }

 private:
  // Every call fits the bound on its encoded size, so no member is ever sent a frame too large.
  template <class Request>
  void bounded(const Request& r) {
    // Measures the encoded text, not the struct in memory. A call that is too large is recorded as
    // a violation but still goes on its way; the run stops once the current event is over.
    std::uint64_t size = wire::text(r).size();
    if (size > c_.opts_.config.max_payload_bytes)
      c_.fail("a call of " + std::to_string(size) + " bytes exceeds the bound of " +
              std::to_string(c_.opts_.config.max_payload_bytes));
  }

  static RpcError remote(const Fatal& f) {
    RpcError e;
    e.kind = RpcError::Kind::Remote;
    e.remote = SnapshotError{f};
    return e;
  }
  static RpcError unreachable() {
    RpcError e;
    e.kind = RpcError::Kind::Unreachable;
    e.error = ErrorChain::of("CallError", "dialing timed out");
    return e;
  }

  // Carries one call through up to two scheduled steps: the request arrives and is served, then
  // the answer travels back. Each step has its own random delay, so calls can overtake one
  // another. Whether the target is up, paused or cut off is judged on arrival, not on sending, so
  // a crash or partition during the delay takes effect. In several cases done is never called, and
  // the caller must rely on its own timeout.
  template <class R, class Serve>
  void call(RaftId to, std::function<void(RpcResult<R>)> done, Serve serve) {
    Cluster& c = c_;
    RaftId from = from_;
    auto delay = [&c] { return c.uniform(c.opts_.min_delay_ms, c.opts_.max_delay_ms); };
    // What comes back to a paused caller is lost.
    auto answer_back = [&c, from, done](RpcResult<R> a) {
      if (c.reachable(from)) done(std::move(a));
    };
    // A lost request never reaches the target. About half the time the caller learns of it late,
    // after 100 ms when the longest delay is 20 ms; otherwise it gets silence.
    if (c.chance(c.opts_.loss)) {
      if (c.chance(0.5))
        c.schedule(c.now_ + 5 * c.opts_.max_delay_ms,
                   [answer_back] { answer_back(std::unexpected(unreachable())); });
      return;
    }
    c.schedule(
        c.now_ + delay(), [&c, from, to, answer_back, serve = std::move(serve), delay]() mutable {
          Member& m = *c.members_.at(to);
          if (m.paused) return;  // the call hangs until the caller gives up on it
          if (!m.up || !c.linked(from, to)) {
            c.schedule(c.now_ + delay(),
                       [answer_back] { answer_back(std::unexpected(unreachable())); });
            return;
          }
          std::optional<RpcResult<R>> answer = serve(*m.runner);
          if (!answer) return;  // the member died while serving the call
          // The request has been served by now, so losing the answer leaves the target changed
          // while the caller doesn't know it.
          if (c.chance(c.opts_.loss) || !c.linked(from, to)) return;
          c.schedule(c.now_ + delay(), [answer_back, a = std::move(*answer)] { answer_back(a); });
        });
  }

  Cluster& c_;
  RaftId from_;
};

// Members are numbered from 1. They exist from here on but stay down until start gives them a node
// and a runner.
Cluster::Cluster(Options o) : opts_(std::move(o)), rng_(opts_.seed) {
  for (int i = 1; i <= opts_.nodes; ++i) {
    RaftId id = static_cast<RaftId>(i);
    members_.emplace(id, std::make_unique<Member>());
    nets_.emplace(id, std::make_unique<Net>(*this, id));
  }
}

// The runner was built on the node, so it goes first.
Cluster::~Cluster() {
  for (auto& [id, m] : members_) {
    m->runner.reset();
    m->node.reset();
  }
}

std::vector<RaftId> Cluster::ids() const {
  std::vector<RaftId> out;
  for (const auto& [id, m] : members_) out.push_back(id);
  return out;
}

// Starts every member with empty state, then has the lowest-numbered voter write the first
// membership. An empty set of voters means that all members vote.
void Cluster::create(std::set<RaftId> voters) {
  if (voters.empty())
    for (RaftId id : ids()) voters.insert(id);
  for (RaftId id : ids()) start(id, InitialState{});
  Membership m;
  m.configs = {voters};
  for (RaftId id : ids()) m.nodes[id] = NodeAddr{"node-" + std::to_string(id)};
  // Only the voters are in the first membership; the others join as learners later.
  for (auto it = m.nodes.begin(); it != m.nodes.end();)
    it = voters.contains(it->first) ? std::next(it) : m.nodes.erase(it);
  Member& first = *members_.at(*voters.begin());
  if (auto r = first.node->initialize(m); !r) fail("initialize: " + r.error().message());
  // The interrupt set in start reads this option each time it is called, so clearing it here holds
  // off random crashes during this one run. It is cleared only after the members start, because
  // start installs the interrupt only when the option is on.
  bool torn = opts_.crash_mid_actions;
  opts_.crash_mid_actions = false;  // the cluster exists once its first entry is stored
  first.runner->run();
  opts_.crash_mid_actions = torn;
}

// Brings up a member that is down, from the given state. The node must exist before the runner
// that refers to it.
void Cluster::start(RaftId id, InitialState st) {
  Member& m = *members_.at(id);
  Config cfg = opts_.config;
  // Members get different seeds, and a restart at a later time gets a new one: seed 7, member 2 at
  // 300 ms gives 7302.
  cfg.random_seed = opts_.seed * 1000 + id + now_;
  m.node = std::make_unique<Node>(id, cfg, std::move(st), now_);
  m.runner = std::make_unique<Runner>(*m.node, m.log, m.machine, *nets_.at(id));
  m.up = true;
  m.paused = false;
  m.crash_now = false;
  // Clearing this and checked_applied_ makes check go over the member's whole recovered state
  // again; the new generation changes its fingerprint, so the log checks run too.
  m.commit_checked = 0;
  ++m.generation;
  checked_applied_[id] = 0;
  if (opts_.crash_mid_actions) {
    // Asked by the runner while it works, this stops it at a random point. The member is only
    // marked here, since the runner is still on the call stack; sweep destroys it after the event.
    m.runner->interrupt = [this, &m] {
      if (opts_.crash_mid_actions && chance(0.0005)) {
        m.crash_now = true;
        return true;
      }
      return false;
    };
  }
  tick_loop(id, m.runner.get(), ++m.tick_epoch);
}

// Ticks the member and schedules the next tick, forming one chain per epoch. Start and resume open
// a new epoch; without it, a member paused and resumed before its pending tick fired would run two
// chains at once.
void Cluster::tick_loop(RaftId id, Runner* r, std::uint64_t epoch) {
  Member& m = *members_.at(id);
  // A tick of a member that has crashed or paused since.
  if (!m.up || m.paused || m.runner.get() != r || m.tick_epoch != epoch) return;
  r->tick(now_);
  // The tick itself may have taken the member down, so its node can't be used before this test.
  if (!m.up || m.runner.get() != r) return;
  // The next tick comes when the member has something to do, or sooner: a timer it resets in the
  // meantime only moves later, and a tick before its time does nothing.
  std::uint64_t next = std::clamp<std::uint64_t>(m.node->next_deadline(), now_ + 1, now_ + 50);
  schedule(next, [this, id, r, epoch] { tick_loop(id, r, epoch); });
}

bool Cluster::reachable(RaftId id) const {
  const Member& m = *members_.at(id);
  return m.up && !m.paused;
}

// A paused member keeps its node and runner but neither ticks, serves calls nor receives answers.
// Its tick chain ends at the next tick.
void Cluster::pause(RaftId id) {
  Member& m = *members_.at(id);
  if (m.up) m.paused = true;
}

void Cluster::resume(RaftId id) {
  Member& m = *members_.at(id);
  if (!m.up || !m.paused) return;
  m.paused = false;
  tick_loop(id, m.runner.get(), ++m.tick_epoch);
}

// Drops what lived in memory. The log and the state machine stay in the Member, and restart
// recovers from them.
void Cluster::crash(RaftId id) {
  Member& m = *members_.at(id);
  m.up = false;
  m.paused = false;
  m.runner.reset();
  m.node.reset();
}

void Cluster::restart(RaftId id) {
  // Without this, such a member would still count as up and the restart would do nothing.
  sweep();  // a member that died outside an event (in a write the test made) is down
  Member& m = *members_.at(id);
  if (m.up) return;
  auto st = recover(m.log, m.machine);
  if (!st) {
    fail("member " + std::to_string(id) + " failed to recover: " + st.error().message());
    return;
  }
  start(id, std::move(*st));
}

void Cluster::sweep() {
  for (auto& [id, m] : members_)
    if (m->up && (m->crash_now || (m->runner && m->runner->stopped()))) crash(id);
}

// Replaces any earlier partition, and an empty list heals the network. Cuts are stored per
// direction: {1} and {2, 3} give (1,2), (1,3), (2,1) and (3,1). A member named in no part stays
// linked to everyone.
void Cluster::partition(const std::vector<std::set<RaftId>>& parts) {
  cut_.clear();
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (std::size_t j = 0; j < parts.size(); ++j)
      if (i != j)
        for (RaftId a : parts[i])
          for (RaftId b : parts[j]) cut_.insert({a, b});
}

void Cluster::isolate(RaftId id) {
  std::set<RaftId> rest;
  for (RaftId x : ids())
    if (x != id) rest.insert(x);
  partition({{id}, rest});
}

bool Cluster::linked(RaftId a, RaftId b) const { return !cut_.contains({a, b}); }

void Cluster::schedule(std::uint64_t at, std::function<void()> fn) {
  // The sequence number tells apart events due at the same time.
  events_.push(Event{at, seq_++, std::move(fn)});
}

void Cluster::run_for(std::uint64_t ms) {
  run_until([] { return false; }, ms);
}

// Returns true as soon as done holds, which is tested before each event and once more at the end.
// Events due exactly at the limit still run. A violation returns false at once and leaves the
// clock at that event.
bool Cluster::run_until(const std::function<bool()>& done, std::uint64_t limit_ms) {
  std::uint64_t end = now_ + limit_ms;
  while (!events_.empty() && events_.top().at <= end) {
    if (done()) return true;
    // A priority queue gives only const access to its top, so the cast allows the callback to be
    // moved out. The event is popped before it runs, because the callback may push new ones.
    Event e = std::move(const_cast<Event&>(events_.top()));
    events_.pop();
    now_ = std::max(now_, e.at);
    e.fn();
    sweep();
    check();
    if (violation_) return false;
  }
  now_ = end;
  return done();
}

// A leader that was cut off may still believe in its role, so several can be found; the highest
// term wins, as with 5 over 3.
std::optional<RaftId> Cluster::leader() const {
  std::optional<RaftId> best;
  std::uint64_t term = 0;
  for (const auto& [id, m] : members_)
    if (m->up && m->node->role() == Role::Leader && m->node->vote().term() >= term) {
      best = id;
      term = m->node->vote().term();
    }
  return best;
}

// Submits a command and follows redirects to the leader, at most hops times: with 2 hops it is
// tried on up to three members. A member that is down or paused drops it silently, and other
// errors aren't retried. Only acknowledged commands are recorded, and those are the ones that must
// never be lost.
void Cluster::write(RaftId at, const std::string& command, int hops) {
  Member& m = *members_.at(at);
  if (!reachable(at)) return;
  m.runner->client_write(command, [this, command, hops](std::expected<LogId, WriteError> r) {
    if (r) {
      acked_[command] = *r;
      acked_at_[r->index] = *r;
      // Covers an entry seen committed before its acknowledgement came; check covers the opposite
      // order.
      if (auto it = committed_.find(r->index); it != committed_.end() && it->second != *r)
        fail("acknowledged write " + command + " at " + id_text(*r) + " was replaced by " +
             id_text(it->second));
      return;
    }
    if (r.error().kind == WriteError::Kind::ForwardToLeader && r.error().leader_id && hops > 0) {
      RaftId to = *r.error().leader_id;
      schedule(now_ + uniform(opts_.min_delay_ms, opts_.max_delay_ms),
               [this, to, command, hops] { write(to, command, hops - 1); });
    }
  });
}

// Unlike write, this doesn't follow redirects; a refused change merely leaves the count as it was.
void Cluster::change(RaftId at, const MembershipChange& change) {
  Member& m = *members_.at(at);
  if (!reachable(at)) return;
  m.runner->change_membership(change, [this](std::expected<LogId, WriteError> r) {
    if (r) ++changes_done_;
  });
}

void Cluster::fail(std::string what) {
  // Only the first violation is kept, as later ones may just follow from it.
  if (violation_) return;
  violation_ = "t=" + std::to_string(now_) + "ms: " + std::move(what);
  if (std::getenv("TAVRIN_RAFT_DUMP")) *violation_ += "\n" + dump();
}

std::string Cluster::dump() const {
  std::string out;
  for (const auto& [id, m] : members_) {
    out += "member " + std::to_string(id);
    if (!m->up) {
      out += " down\n";
      continue;
    }
    const Node& n = *m->node;
    out += std::string(" ") + role_name(n.role()) + " vote " + std::to_string(n.vote().term()) +
           "/" + std::to_string(n.vote().leader_id.node_id) + (n.vote().committed ? "c" : "") +
           " committed " + id_text(n.committed()) + " purged " + id_text(n.purged()) + " configs";
    for (const auto& c : n.effective_membership().membership.configs) {
      out += " [";
      for (RaftId v : c) out += std::to_string(v);
      out += "]";
    }
    out += " at " + id_text(n.effective_membership().log_id) + "\n  log:";
    for (const auto& e : n.log()) out += " " + id_text(e.log_id);
    out += "\n";
  }
  return out;
}

// Tests the safety rules after every event. up, up_ids and changed run in parallel, so index k
// means the same member in each.
void Cluster::check() {
  auto& up = up_;
  auto& up_ids = up_ids_;
  auto& changed = changed_;
  up.clear();
  up_ids.clear();
  changed.clear();
  // Taken before the loop below adds entries, so that a leader whose own log didn't change is
  // checked again when another member reveals a new commit.
  std::size_t committed_before = committed_.size();
  for (auto& [id, m] : members_)
    if (m->up) {
      up.push_back(m.get());
      up_ids.push_back(id);
      // What the log checks look at; they are skipped for members whose log did not change.
      const Node& n = *m->node;
      auto fp =
          std::make_tuple(n.log().empty() ? 0 : n.log().front().index(), n.log().size(),
                          n.last_log_id(), n.committed(), n.role(), n.vote().term(), m->generation);
      changed.push_back(fp != m->fingerprint ? 1 : 0);
      m->fingerprint = fp;
    }

  for (std::size_t k = 0; k < up.size(); ++k) {
    if (!changed[k]) continue;
    Node& n = *up[k]->node;
    RaftId id = up_ids[k];
    // Election safety: one leader per term.
    if (n.role() == Role::Leader) {
      auto [it, fresh] = leaders_.emplace(n.vote().term(), id);
      if (!fresh && it->second != id)
        return fail("two leaders in term " + std::to_string(n.vote().term()) + ": " +
                    std::to_string(it->second) + " and " + std::to_string(id));
    }
    // Committed entries never change.
    if (auto c = n.committed()) {
      // Skips what was compacted away or already compared. With a log starting at 5, 8 checked
      // earlier and 10 committed now, it looks at 8, 9 and 10.
      std::uint64_t from = std::max<std::uint64_t>(n.log().empty() ? 0 : n.log().front().index(),
                                                   up[k]->commit_checked);
      up[k]->commit_checked = c->index;
      for (std::uint64_t i = from; i <= c->index; ++i) {
        auto lid = n.log_id_at(i);
        if (!lid) continue;
        auto [it, fresh] = committed_.emplace(i, *lid);
        if (fresh) commit_term_[i] = n.vote().term();
        if (!fresh && it->second != *lid)
          return fail("member " + std::to_string(id) + " committed " + id_text(lid) + " where " +
                      id_text(it->second) + " was committed");
        // No acknowledged write is lost: it stands in the committed log at its place.
        if (auto a = acked_at_.find(i); fresh && a != acked_at_.end() && a->second != *lid)
          return fail("acknowledged write at " + id_text(a->second) + " was replaced by " +
                      id_text(lid));
      }
    }
  }

  // Log matching: two logs that agree on the log id of an entry agree on every entry before it.
  for (std::size_t a = 0; a < up.size(); ++a)
    for (std::size_t b = a + 1; b < up.size(); ++b) {
      if (!changed[a] && !changed[b]) continue;
      const auto& la = up[a]->node->log();
      const Node& nb = *up[b]->node;
      bool agreed = false;
      // Walks from the newest entry down, passing over indexes the other log doesn't hold. Logs
      // may differ at the top, but once one entry matches, everything shared below it must match
      // too.
      for (auto it = la.rbegin(); it != la.rend(); ++it) {
        const Entry* other = nb.entry_at(it->index());
        if (!other) continue;
        if (other->log_id == it->log_id) {
          if (!(other->payload == it->payload))
            return fail("entries " + id_text(it->log_id) + " differ in payload");
          agreed = true;
        } else if (agreed) {
          return fail("members " + std::to_string(up_ids[a]) + " and " + std::to_string(up_ids[b]) +
                      " agree above index " + std::to_string(it->index()) + " but not there");
        }
      }
    }

  // Leader completeness: a leader holds every committed entry that its log still covers.
  for (std::size_t k = 0; k < up.size(); ++k) {
    Node& n = *up[k]->node;
    if (n.role() != Role::Leader || (!changed[k] && committed_.size() == committed_before))
      continue;
    // Entries known to be committed before this term began. The term of the member that first
    // saw an entry committed bounds the term in which it was committed from above.
    std::uint64_t term = n.vote().term();
    // An entry first seen committed by a member in term 4 is demanded of a leader of term 5, but
    // not of term 4 or lower. Since the real commit can only be earlier, this may excuse a leader
    // but never blames one wrongly.
    auto before = [&](std::uint64_t index) { return commit_term_.at(index) < term; };
    for (const auto& e : n.log()) {
      auto it = committed_.find(e.index());
      if (it != committed_.end() && it->second != e.log_id && before(e.index()))
        return fail("leader " + std::to_string(up_ids[k]) + " of term " + std::to_string(term) +
                    " lacks committed " + id_text(it->second));
    }
    auto last = n.last_log_id();
    // Runs from the highest committed index down to the end of the leader's log. A leader with an
    // empty log and no last id is held to all of them.
    for (auto it = committed_.rbegin(); it != committed_.rend(); ++it) {
      if (last && it->first <= last->index) break;
      if (before(it->first))
        return fail("leader " + std::to_string(up_ids[k]) + " of term " + std::to_string(term) +
                    " ends before committed " + id_text(it->second));
    }
  }

  // State-machine safety: every member applied the same commands in the same order.
  for (std::size_t k = 0; k < up.size(); ++k) {
    Member& m = *up[k];
    RaftId id = up_ids[k];
    auto& checked = checked_applied_[id];
    auto& installs = installs_seen_[id];
    // An installed snapshot may have replaced commands already compared, so the comparison starts
    // over.
    if (installs != m.machine.installs) {
      installs = m.machine.installs;
      checked = 0;
    }
    const auto& cmds = m.machine.commands;
    if (cmds.size() < checked) checked = 0;
    for (std::size_t i = checked; i < cmds.size(); ++i) {
      // The first member to apply a command at a position sets it for all. With 10 known commands,
      // a member going from 8 to 12 has 8 and 9 compared and adds 10 and 11.
      if (i == canon_.size())
        canon_.push_back(cmds[i]);
      else if (canon_[i] != cmds[i])
        return fail("member " + std::to_string(id) + " applied " + cmds[i] + " as command " +
                    std::to_string(i) + " where another applied " + canon_[i]);
    }
    checked = cmds.size();
  }
}

// Meant for a cluster that has had time to settle: returns the first reason it hasn't converged,
// or nothing if it has. Everyone in the leader's committed membership, learners included, must be
// up and have applied each acknowledged write. Order isn't looked at here, since check does that.
std::optional<std::string> Cluster::check_converged() {
  auto l = leader();
  if (!l) return "no leader";
  const Membership& m = node(*l).committed_membership().membership;
  std::set<std::string> in_canon(canon_.begin(), canon_.end());
  for (const auto& [cmd, lid] : acked_)
    if (!in_canon.contains(cmd)) return "acknowledged write " + cmd + " was never applied";
  for (const auto& [id, addr] : m.nodes) {
    Member& mem = *members_.at(id);
    if (!mem.up) return "member " + std::to_string(id) + " is down";
    std::set<std::string> have(mem.machine.commands.begin(), mem.machine.commands.end());
    for (const auto& [cmd, lid] : acked_)
      if (!have.contains(cmd))
        return "member " + std::to_string(id) + " lacks acknowledged write " + cmd + " at " +
               id_text(lid) + " (applied " + id_text(mem.machine.last_applied) + ")";
  }
  return std::nullopt;
}

}  // namespace tavrin::consensus::raft::sim
