/*
 * Decides what one Raft member does next, without any storage or network calls of its own. Ticks,
 * requests, peer answers and storage completions change the fields here and queue actions, which
 * take_actions hands over in the order they must be carried out. A timer leads through a pre-vote
 * and an election to leadership; from there entries go through append_local, replicate and
 * on_append_answer to try_commit. advance_commit then queues them for applying, and applied
 * answers the waiting clients. Time enters through now_ms alone, so timers move only when tick is
 * called.
 */
#include "tavrin/consensus/raft/node.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "tavrin/consensus/raft/wire.hpp"

namespace tavrin::consensus::raft {

namespace {
// Room left in a call for everything around the entries or the chunk data.
// Room for everything of an append call but its entries (vote, previous log id, commit mark, keys),
// whatever their numbers: what a single entry must leave free to be sent at all.
constexpr std::uint64_t kAppendOverhead = 512;
}  // namespace

const char* role_name(Role r) {
  switch (r) {
    case Role::Learner: return "learner";
    case Role::Follower: return "follower";
    case Role::Candidate: return "candidate";
    case Role::Leader: return "leader";
    case Role::Halted: return "halted";
  }
  return "?";
}

// One configuration is enough, so during a joint change both the old and the new voters count.
bool Membership::is_voter(RaftId id) const {
  for (const auto& c : configs)
    if (c.contains(id)) return true;
  return false;
}

// The union is a set, so a voter in both halves of a joint configuration is sent one vote request.
std::set<RaftId> Membership::voters() const {
  std::set<RaftId> all;
  for (const auto& c : configs) all.insert(c.begin(), c.end());
  return all;
}

// Rebuilds the member from recovered state. The memberships have to be in place before the role is
// chosen, and the commit step comes last because it reads the log, the marks and the role.
Node::Node(RaftId id, Config config, InitialState state, std::uint64_t now_ms)
    : id_(id),
      config_(std::move(config)),
      rng_(config_.random_seed ^ (id * 0x9e3779b97f4a7c15ull)),
      now_(now_ms),
      started_(now_ms) {
  vote_ = state.vote;
  purged_ = state.purged;
  committed_ = state.committed;
  applied_ = state.last_applied;
  // apply_sent_ marks what has been handed out for applying, applied_ what has been reported as
  // done; after a start they are equal.
  apply_sent_ = state.last_applied;
  // An applied entry was committed, so a saved commit mark that lags is raised. An empty optional
  // compares below any value, which covers a missing mark.
  if (committed_ < applied_) committed_ = applied_;
  log_.assign(std::make_move_iterator(state.entries.begin()),
              std::make_move_iterator(state.entries.end()));
  base_membership_ = state.applied_membership;
  snapshot_ = std::move(state.snapshot);
  // Memberships up to the applied one are already in the base: with the base at index 4, the scan
  // takes entries from index 5 on.
  std::uint64_t base_index = base_membership_.log_id ? base_membership_.log_id->index + 1 : 0;
  for (const auto& e : log_)
    if (const auto* m = e.membership(); m && e.index() >= base_index)
      log_memberships_.push_back({e.log_id, *m});
  // Entries read back from storage count as persisted.
  flushed_ = last_log_id();
  role_ = is_voter() ? Role::Follower : Role::Learner;
  reset_election_timer();
  // Committed entries that recovery left unapplied (none after a full recovery) are applied now.
  if (committed_ > apply_sent_) advance_commit(committed_->index);
}

// ---------------------------------------------------------------- helpers

std::optional<LogId> Node::last_log_id() const {
  // After a purge of the whole log, the purge mark still tells where it ended, so numbering goes
  // on from there.
  if (!log_.empty()) return log_.back().log_id;
  return purged_;
}

// Indexes start at 0: an empty log gives 0, and a last entry at 7 gives 8.
std::uint64_t Node::next_index() const {
  auto last = last_log_id();
  return last ? last->index + 1 : 0;
}

// Relies on log_ having no gaps: with a first index of 5, index 7 is log_[2]. Purged indexes and
// those past the end give null.
const Entry* Node::entry_at(std::uint64_t index) const {
  std::uint64_t first = first_index();
  if (index < first || index - first >= log_.size()) return nullptr;
  return &log_[index - first];
}

std::optional<LogId> Node::log_id_at(std::uint64_t index) const {
  // The purged entry is gone but its id is known, so the check of the previous entry still works
  // at the very start of the log.
  if (purged_ && purged_->index == index) return purged_;
  if (const Entry* e = entry_at(index)) return e->log_id;
  return std::nullopt;
}

// A membership takes effect when it enters the log, not when it commits, so the newest one counts.
const LoggedMembership& Node::effective_membership() const {
  return log_memberships_.empty() ? base_membership_ : log_memberships_.back();
}

const LoggedMembership& Node::committed_membership() const {
  // Walks back past memberships that are not committed yet, down to the base if need be.
  for (auto it = log_memberships_.rbegin(); it != log_memberships_.rend(); ++it)
    if (committed_ && it->log_id->index <= committed_->index) return *it;
  return base_membership_;
}

bool Node::is_voter() const { return effective_membership().membership.is_voter(id_); }

NodeAddr Node::addr_of(RaftId id) const {
  const auto& nodes = effective_membership().membership.nodes;
  auto it = nodes.find(id);
  return it == nodes.end() ? NodeAddr{} : it->second;
}

void Node::hear(RaftId from) {
  // Id 0 stands for no member, so it gets no record.
  if (from != 0 && from != id_) heard_[from] = now_;
}

namespace {
// Whether an answer came from the member asked: a result, or an error that it sent.
template <class T>
bool answered_by_peer(const RpcResult<T>& answer) {
  return answer || answer.error().kind == RpcError::Kind::Remote;
}
}  // namespace

WriteError Node::forward_error() const {
  WriteError e;
  e.kind = WriteError::Kind::ForwardToLeader;
  // A halted member reports the reason it stopped instead of sending the client elsewhere.
  if (halted()) {
    e.kind = WriteError::Kind::Fatal;
    e.fatal = halt_reason_;
    return e;
  }
  // The leader is named only when it is another member; otherwise the error leaves the leader
  // open.
  if (leader_ && *leader_ != id_) {
    e.leader_id = leader_;
    const auto& nodes = effective_membership().membership.nodes;
    if (auto it = nodes.find(*leader_); it != nodes.end()) e.leader_node = it->second;
  }
  return e;
}

// A bound of 1000 bytes leaves 488 for an entry. A bound of 512 or less gives 0 instead of
// wrapping around, and then writes are refused as too large.
std::uint64_t Node::entry_limit() const {
  return config_.max_payload_bytes > kAppendOverhead ? config_.max_payload_bytes - kAppendOverhead
                                                     : 0;
}

void Node::reset_election_timer() {
  std::uint64_t lo = config_.election_timeout_min_ms;
  // The distribution needs a lower bound that does not exceed the upper one, so a smaller maximum
  // is raised to the minimum. The random spread makes it less likely that members campaign
  // together.
  std::uint64_t hi = std::max(lo, config_.election_timeout_max_ms);
  std::uniform_int_distribution<std::uint64_t> d(lo, hi);
  election_deadline_ = now_ + d(rng_);
}

// An unchanged vote costs no write. Callers set the vote before they queue messages that rest on
// it, so the save comes first in the action list.
void Node::set_vote(const Vote& v) {
  if (v == vote_) return;
  vote_ = v;
  actions_.push_back(action::SaveVote{vote_});
}

// Drops what belongs to leading or campaigning. The pending writes fail with whatever leader_
// holds at this moment, so callers that know the new leader set it beforehand.
void Node::become_follower() {
  if (role_ == Role::Leader) {
    progress_.clear();
    role_ = Role::Follower;
    fail_pending(forward_error());
  }
  granted_.clear();
  pre_voting_ = false;
  role_ = is_voter() ? Role::Follower : Role::Learner;
}

// Leaves leadership or a campaign. A higher term is taken up with node id 0, a vote not yet given
// to anybody; with the current term the vote stays as it is.
void Node::step_down(std::uint64_t term) {
  if (term > vote_.term()) {
    set_vote(Vote{LeaderId{term, 0}, false});
    leader_.reset();
  }
  if (leader_ == id_) leader_.reset();
  become_follower();
  reset_election_timer();
}

// ---------------------------------------------------------------- time

void Node::tick(std::uint64_t now_ms) {
  // A clock that goes backwards is ignored, so deadlines do not move further away.
  if (now_ms > now_) now_ = now_ms;
  if (halted()) return;
  if (role_ == Role::Leader) {
    if (now_ >= heartbeat_due_) {
      heartbeat_due_ = now_ + config_.heartbeat_ms;
      // A heartbeat is forced out even when a call is still open, which also retries calls whose
      // answers were lost.
      for (auto& [to, p] : progress_) replicate(to, true);
    }
    return;
  }
  if (now_ >= election_deadline_) {
    // A member that the last committed configuration still holds may campaign even when a newer,
    // uncommitted one leaves it out: it may hold the only copy of that newer configuration.
    if (is_voter() || committed_membership().membership.is_voter(id_))
      start_pre_vote();
    else
      reset_election_timer();
  }
}

// The earliest time at which tick has timed work to do for the present role.
std::uint64_t Node::next_deadline() const {
  if (halted()) return std::numeric_limits<std::uint64_t>::max();  // a halted core has no timers
  return role_ == Role::Leader ? heartbeat_due_ : election_deadline_;
}

// ---------------------------------------------------------------- elections

std::expected<void, WriteError> Node::initialize(const Membership& membership) {
  if (halted()) return std::unexpected(forward_error());
  // A log entry or a term above 0 shows that the member has taken part in a cluster; starting
  // another would mix two histories.
  if (last_log_id() || vote_.term() != 0) {
    WriteError e;
    e.kind = WriteError::Kind::BadMembership;
    e.text = "this node already belongs to a cluster";
    return std::unexpected(e);
  }
  if (!membership.is_voter(id_) || membership.configs.size() != 1) {
    WriteError e;
    e.kind = WriteError::Kind::BadMembership;
    e.text = "the first membership must have one configuration that holds this node";
    return std::unexpected(e);
  }
  for (const auto& c : membership.configs)
    for (RaftId v : c)
      if (v == 0 || !membership.nodes.contains(v)) {
        WriteError e;
        e.kind = WriteError::Kind::BadMembership;
        e.text = "every voter needs a node address and a non-zero id";
        return std::unexpected(e);
      }
  // The first membership sits at index 0 in term 0. The first election brings term 1 and a blank
  // entry at index 1, and committing that entry commits index 0 with it.
  Entry e{LogId{LeaderId{0, id_}, 0}, membership};
  log_.push_back(e);
  log_memberships_.push_back({e.log_id, membership});
  actions_.push_back(action::AppendLog{{e}});
  role_ = Role::Follower;
  // The creator campaigns at once.
  election_deadline_ = now_;
  return {};
}

// Before it takes up a new term, a member asks whether it could win it. A member that was paused or
// cut off, whose timer ran out while the others kept hearing their leader, is refused and goes back
// to following when the leader reaches it again; its term never rose, so the leader is not
// deposed by the higher term it would otherwise bring back.
void Node::start_pre_vote() {
  // Forgetting the leader lets this member answer other candidates again, as hears_leader no
  // longer holds for it.
  leader_.reset();
  leader_contact_.reset();
  become_follower();
  // These two are set after become_follower, which clears both.
  pre_voting_ = true;
  granted_ = {id_};
  reset_election_timer();
  // The request names the next term while vote_ keeps the current one: in term 3 it asks about
  // term 4 and saves nothing.
  VoteRequest req{Vote{LeaderId{vote_.term() + 1, id_}, false}, last_log_id(), true};
  const auto& m = effective_membership().membership;
  // A sole voter has its quorum already and gets no answer to wait for.
  if (m.has_quorum([&](RaftId v) { return granted_.contains(v); })) {
    start_election();
    return;
  }
  for (RaftId v : m.voters())
    if (v != id_) actions_.push_back(action::SendVote{v, addr_of(v), req});
}

// Takes up the next term and votes for itself. The vote is queued for saving ahead of the
// requests, so a restart cannot forget it and vote for another member in that term.
void Node::start_election() {
  leader_.reset();
  leader_contact_.reset();
  pre_voting_ = false;
  role_ = Role::Candidate;
  set_vote(Vote{LeaderId{vote_.term() + 1, id_}, false});
  granted_ = {id_};
  reset_election_timer();
  VoteRequest req{vote_, last_log_id()};
  const auto& m = effective_membership().membership;
  for (RaftId v : m.voters())
    if (v != id_) actions_.push_back(action::SendVote{v, addr_of(v), req});
  if (m.has_quorum([&](RaftId v) { return granted_.contains(v); })) become_leader();
}

// Whether a leader was heard from within the shortest election timeout: no member's timer can have
// run out on that leader yet, so a candidate now is one that lost touch or was paused.
bool Node::hears_leader() const {
  // With a minimum of 150 ms and a last contact at 1000, this holds through 1149.
  return role_ == Role::Leader ||
         (leader_ && leader_contact_ && now_ < *leader_contact_ + config_.election_timeout_min_ms);
}

// Answers a candidate. The outcome is worked out in a copy of the vote, so that a pre-vote can be
// answered from the same rules without changing state.
std::expected<VoteResponse, RaftError> Node::handle_vote(const VoteRequest& r) {
  if (halted()) return std::unexpected(RaftError{halt_reason_});
  const LeaderId& cand = r.vote.leader_id;
  hear(cand.node_id);
  VoteResponse deny{vote_, false, last_log_id()};
  // A member that hears from a live leader ignores candidates, for votes and pre-votes alike: a
  // removed, paused or cut-off member cannot disturb a working cluster.
  if (hears_leader() && !(leader_ && *leader_ == cand.node_id)) return deny;
  if (cand.term < vote_.term()) return deny;
  Vote next = vote_;
  // A higher term frees the vote, whoever had it before.
  if (cand.term > vote_.term()) next = Vote{LeaderId{cand.term, 0}, false};
  // The vote is free when nobody has it, or when this candidate has it and does not lead yet; so a
  // repeated request gets the same yes.
  bool free =
      next.leader_id.node_id == 0 || (next.leader_id.node_id == cand.node_id && !next.committed);
  // A candidate with an older log could lack committed entries. A missing id compares lowest, so a
  // candidate with an empty log wins only the votes of members whose logs are empty too.
  bool up_to_date = r.last_log_id >= last_log_id();
  bool granted = free && up_to_date && cand.node_id != 0;
  // A pre-vote says whether this vote would be granted, and changes nothing.
  if (r.pre_vote) return VoteResponse{vote_, granted, last_log_id()};
  if (granted) next = Vote{cand, false};
  // The term is taken up even when the vote is refused. In term 3, a request for term 4 with a
  // shorter log leaves the vote at term 4 and node 0, still free for a better candidate.
  if (next.term() > vote_.term()) {
    leader_.reset();
    if (role_ == Role::Candidate || role_ == Role::Leader) become_follower();
    pre_voting_ = false;
  }
  set_vote(next);  // saved before the answer may leave
  // A refused candidate does not delay this member's own campaign, which matters when this member
  // has the longer log.
  if (granted) reset_election_timer();
  return VoteResponse{vote_, granted, last_log_id()};
}

void Node::on_vote_answer(RaftId from, const VoteRequest& r,
                          const RpcResult<VoteResponse>& answer) {
  if (!halted() && answered_by_peer(answer)) hear(from);
  if (halted() || !answer) return;
  const VoteResponse& resp = *answer;
  // A higher term ends whatever this member was doing, be it a pre-vote, a campaign or leading.
  if (resp.vote.term() > vote_.term()) {
    step_down(resp.vote.term());
    return;
  }
  if (r.pre_vote) {
    // Counts only while the same pre-vote runs: once the term has moved, answers for the earlier
    // one no longer match.
    if (!pre_voting_ || r.vote.leader_id != LeaderId{vote_.term() + 1, id_} || !resp.vote_granted)
      return;
    granted_.insert(from);
    if (effective_membership().membership.has_quorum(
            [&](RaftId v) { return granted_.contains(v); }))
      start_election();
    return;
  }
  if (role_ != Role::Candidate || !(r.vote == vote_) || !resp.vote_granted) return;
  // granted_ is a set, so a repeated answer does not count twice.
  granted_.insert(from);
  if (effective_membership().membership.has_quorum([&](RaftId v) { return granted_.contains(v); }))
    become_leader();
}

// Marks the vote as committed, which is how the others recognise a leader's calls, and starts to
// replicate.
void Node::become_leader() {
  role_ = Role::Leader;
  leader_ = id_;
  granted_.clear();
  set_vote(Vote{vote_.leader_id, true});
  progress_.clear();
  // Done before the blank entry is added, so next points at it: with the last entry at 7, the
  // first call names 7 as previous and carries entry 8.
  sync_progress();
  heartbeat_due_ = now_ + config_.heartbeat_ms;
  // A blank entry of the new term lets earlier entries commit.
  append_local(Blank{});
  for (auto& [to, p] : progress_) replicate(to, true);
}

// ---------------------------------------------------------------- leading

LogId Node::append_local(Payload payload) {
  // Gives the entry the next index in the current term. It joins the log in memory at once, but
  // the leader counts its own copy toward a majority only after log_persisted.
  LogId id{vote_.leader_id, next_index()};
  Entry e{id, std::move(payload)};
  // Worked out now because the entry is moved away before the last use.
  bool changes_membership = e.membership() != nullptr;
  if (changes_membership) log_memberships_.push_back({id, *e.membership()});
  log_.push_back(e);
  actions_.push_back(action::AppendLog{{std::move(e)}});
  // Has to follow the change of log_memberships_, from which sync_progress reads the members.
  if (changes_membership) sync_progress();
  return id;
}

// Makes progress_ match the members in effect, learners included and this member left out. Known
// members keep their place.
void Node::sync_progress() {
  const auto& m = effective_membership().membership;
  for (auto it = progress_.begin(); it != progress_.end();)
    it = m.nodes.contains(it->first) ? std::next(it) : progress_.erase(it);
  for (const auto& [nid, addr] : m.nodes)
    if (nid != id_ && !progress_.contains(nid)) {
      Progress p;
      // A new member starts at the end of the log; if it lacks the entries before, its conflict
      // answers move next back.
      p.next = next_index();
      progress_.emplace(nid, p);
    }
}

// Sends a member whatever it needs next: a snapshot chunk, entries, or an empty call as a
// heartbeat. Without force, one open call per member is the limit.
void Node::replicate(RaftId to, bool force) {
  auto it = progress_.find(to);
  if (it == progress_.end()) return;
  Progress& p = it->second;
  if (p.inflight && !force) return;
  // A snapshot under way goes on until its last chunk is acknowledged.
  if (p.snapshot) {
    send_snapshot_chunk(to, p);
    return;
  }
  if (p.next < first_index()) {
    if (!snapshot_) return;  // the log was purged only after a snapshot was made
    // Progress shares ownership of this snapshot, so a newer one can replace snapshot_ without
    // mixing the data of two snapshots in one transfer.
    p.snapshot = snapshot_;
    p.snapshot_offset = 0;
    send_snapshot_chunk(to, p);
    return;
  }
  AppendEntriesRequest req;
  req.vote = vote_;
  // The member checks this id against its own log before it takes the entries. At index 0 there is
  // nothing before.
  req.prev_log_id = p.next == 0 ? std::nullopt : log_id_at(p.next - 1);
  req.leader_commit = committed_;
  // The whole call, entries included, stays within the bound on its encoded size.
  std::uint64_t used = wire::encoded_size(req);
  for (std::uint64_t i = p.next; i < next_index(); ++i) {
    const Entry* e = entry_at(i);
    std::uint64_t size = wire::entry_size(*e) + (req.entries.empty() ? 0 : 1);
    // The first entry goes in whatever its size, or the member could never move on. With a bound
    // of 1000, 200 bytes used and entries of 500 and 400, the first makes 700 and the second would
    // make 1101, so it waits.
    if (!req.entries.empty() && used + size > config_.max_payload_bytes) break;
    used += size;
    req.entries.push_back(*e);
  }
  p.inflight = true;
  actions_.push_back(action::SendAppend{to, addr_of(to), std::move(req)});
}

void Node::send_snapshot_chunk(RaftId to, Progress& p) {
  const Snapshot& s = *p.snapshot;
  // The clamp keeps the start within the data.
  std::size_t begin = std::min<std::size_t>(p.snapshot_offset, s.data.size());
  InstallSnapshotRequest req;
  req.vote = vote_;
  req.meta = s.meta;
  req.offset = begin;
  // As many bytes as the bound on the call's encoded size leaves room for (at least one).
  std::uint64_t used = wire::encoded_size(req) + std::to_string(s.data.size()).size();
  std::size_t end = begin;
  while (end < s.data.size()) {
    std::uint64_t cost = wire::bytes_size(&s.data[end], 1) - 2 + (end > begin ? 1 : 0);
    // The first byte is taken without the size test, so a chunk moves the offset forward as long
    // as data are left.
    if (end > begin && used + cost > config_.max_payload_bytes) break;
    used += cost;
    ++end;
  }
  req.data.assign(s.data.begin() + begin, s.data.begin() + end);
  // A snapshot with no data is done in its first, empty chunk.
  req.done = end == s.data.size();
  p.inflight = true;
  actions_.push_back(action::SendSnapshot{to, addr_of(to), std::move(req)});
}

// Moves a member's progress by its answer: a success raises matched and may commit entries, a
// conflict moves next back.
void Node::on_append_answer(RaftId from, const AppendEntriesRequest& r,
                            const RpcResult<AppendEntriesResponse>& answer) {
  if (!halted() && answered_by_peer(answer)) hear(from);
  if (halted() || !answer) {
    // A failed call only frees the slot. The resend waits for the next write or heartbeat, so a
    // dead member is not called in a tight loop.
    if (!halted() && role_ == Role::Leader && r.vote == vote_)
      if (auto it = progress_.find(from); it != progress_.end()) it->second.inflight = false;
    return;
  }
  const AppendEntriesResponse& resp = *answer;
  if (resp.kind == AppendEntriesResponse::Kind::HigherVote) {
    if (resp.vote.term() > vote_.term()) step_down(resp.vote.term());
    return;
  }
  // An answer to a call from an earlier term says nothing about this one.
  if (role_ != Role::Leader || !(r.vote == vote_)) return;
  auto it = progress_.find(from);
  if (it == progress_.end()) return;
  Progress& p = it->second;
  p.inflight = false;
  if (p.snapshot) return;  // an answer from before the snapshot began
  using K = AppendEntriesResponse::Kind;
  if (resp.kind == K::Success || resp.kind == K::PartialSuccess) {
    // A success vouches only for what the call covered: previous id 4 with entries 5 to 7 proves
    // 7, and an empty call proves just 4.
    std::optional<LogId> m = resp.kind == K::PartialSuccess
                                 ? resp.matching
                                 : (r.entries.empty() ? r.prev_log_id : r.entries.back().log_id);
    // Answers can arrive late, so matched only rises.
    if (m > p.matched) p.matched = m;
    if (p.matched && p.next < p.matched->index + 1) p.next = p.matched->index + 1;
    p.backoff = 1;
    try_commit();
    if (role_ == Role::Leader && p.next < next_index()) replicate(from, false);
    return;
  }
  // Conflict: the member lacks the entry before the ones sent. Probe further back, by steps that
  // double, never below what it is known to hold.
  if (!r.prev_log_id || r.prev_log_id->index + 1 != p.next) return;  // stale answer
  // From next 10, repeated conflicts probe at 9, 7, 3 and 0: the steps are 1, 2 and 4, and then 3,
  // because the step is capped at prev + 1 and cannot wrap below zero.
  std::uint64_t floor = p.matched ? p.matched->index + 1 : 0;
  std::uint64_t prev = r.prev_log_id->index;
  std::uint64_t step = std::min(p.backoff, prev + 1);
  p.next = std::max(floor, prev + 1 - step);
  // The cap keeps the doubling from overflowing.
  p.backoff = std::min<std::uint64_t>(p.backoff * 2, 1u << 20);
  replicate(from, false);
}

// Moves a snapshot transfer on by one chunk, or ends it and returns the member to normal
// replication.
void Node::on_snapshot_answer(RaftId from, const InstallSnapshotRequest& r,
                              const RpcResult<InstallSnapshotResponse>& answer) {
  if (halted()) return;
  if (answered_by_peer(answer)) hear(from);
  if (answer && answer->vote.term() > vote_.term()) {
    step_down(answer->vote.term());
    return;
  }
  if (role_ != Role::Leader || !(r.vote == vote_)) return;
  auto it = progress_.find(from);
  if (it == progress_.end()) return;
  Progress& p = it->second;
  // The id and the offset must both match the chunk now awaited, so a repeated answer cannot skip
  // data.
  if (!p.snapshot || p.snapshot->meta.snapshot_id != r.meta.snapshot_id ||
      p.snapshot_offset != r.offset)
    return;  // stale answer
  p.inflight = false;
  if (!answer) {
    // Other errors leave the offset alone, and the next heartbeat sends the same chunk again.
    if (answer.error().kind == RpcError::Kind::Remote && answer.error().remote &&
        std::holds_alternative<SnapshotMismatch>(answer.error().remote->error)) {
      p.snapshot_offset = 0;  // the member lost track: start the snapshot again
      replicate(from, false);
    }
    return;
  }
  if (!r.done) {
    p.snapshot_offset = r.offset + r.data.size();
    replicate(from, false);
    return;
  }
  // Copied before the reset, which may release the snapshot it is read from.
  std::optional<LogId> last = p.snapshot->meta.last_log_id;
  p.snapshot.reset();
  p.snapshot_offset = 0;
  if (last > p.matched) p.matched = last;
  // A snapshot through index 40 puts next at 41, and next does not go back if it is already
  // further.
  p.next = std::max(p.next, last ? last->index + 1 : 0);
  if (p.matched) p.next = std::max(p.next, p.matched->index + 1);
  p.backoff = 1;
  try_commit();
  if (role_ == Role::Leader) replicate(from, false);
}

// Moves the commit mark to the highest entry that enough voters hold. Learners are not counted,
// nor is a leader that the configuration leaves out.
void Node::try_commit() {
  if (role_ != Role::Leader) return;
  const Membership& m = effective_membership().membership;
  // The highest index that a majority of every configuration holds.
  std::uint64_t best = 0;
  bool any = false;
  for (const auto& config : m.configs) {
    std::vector<std::uint64_t> held;  // index + 1, 0 for nothing
    for (RaftId v : config) {
      std::optional<LogId> mt;
      if (v == id_)
        mt = flushed_;
      else if (auto it = progress_.find(v); it != progress_.end())
        mt = it->second.matched;
      held.push_back(mt ? mt->index + 1 : 0);
    }
    if (held.empty()) return;
    // In descending order, the middle place is held by a majority: 8, 6, 3 gives 6, which two of
    // three reach, and 9, 8, 6, 3 gives 6, which three of four reach.
    std::sort(held.begin(), held.end(), std::greater<>());
    std::uint64_t q = held[held.size() / 2];  // held by a majority
    // In a joint configuration both halves must agree, so the lower of the two results counts.
    best = any ? std::min(best, q) : q;
    any = true;
  }
  if (!any || best == 0) return;
  std::uint64_t index = best - 1;
  if (committed_ && index <= committed_->index) return;
  const Entry* e = entry_at(index);
  // Only an entry of the current term is committed by counting; earlier ones follow it.
  if (!e || e->log_id.leader_id != vote_.leader_id) return;
  advance_commit(index);
}

// Raises the commit mark and queues the entries up to index for applying. The mark itself does not
// fall; an index at or below it can still release entries that were not sent, as after a start.
void Node::advance_commit(std::uint64_t index) {
  auto id = log_id_at(index);
  if (!id) return;
  if (!committed_ || index > committed_->index) {
    committed_ = id;
    actions_.push_back(action::SaveCommitted{*committed_});
  }
  // Counting from what was sent, not from what was applied, keeps an entry from being queued twice
  // while an earlier batch still runs.
  std::uint64_t from = apply_sent_ ? apply_sent_->index + 1 : 0;
  if (from <= index) {
    action::Apply a;
    for (std::uint64_t i = std::max(from, first_index()); i <= index; ++i)
      if (const Entry* e = entry_at(i)) a.entries.push_back(*e);
    if (!a.entries.empty()) {
      apply_sent_ = a.entries.back().log_id;
      actions_.push_back(std::move(a));
    }
  }
  // Follows the queued Apply, since a committed membership may make this leader append another
  // entry or step down.
  if (role_ == Role::Leader) after_commit_leader();
}

// Carries a committed membership further. While the newest one is uncommitted nothing happens, so
// the entry that ends a joint change is appended once, though this runs at each commit.
void Node::after_commit_leader() {
  const LoggedMembership& eff = effective_membership();
  if (!eff.log_id || !committed_ || eff.log_id->index > committed_->index) return;
  const Membership& m = eff.membership;
  if (m.is_joint()) {
    // The joint configuration is committed: move on to the new one alone.
    Membership final_m{{m.configs.back()}, m.nodes};
    if (!membership_retain_) {
      std::set<RaftId> keep = m.configs.back();
      // Only former voters are dropped: from {1, 2, 3} to {1, 2, 4} with learner 5, node 3 goes
      // and 5 stays.
      for (auto it = final_m.nodes.begin(); it != final_m.nodes.end();)
        it = (!keep.contains(it->first) && m.configs.front().contains(it->first))
                 ? final_m.nodes.erase(it)
                 : std::next(it);
    }
    LogId id = append_local(final_m);
    // The request is tied to the final entry, so its client hears of success once the joint phase
    // is over. A leader that inherited the change has no request to tie.
    if (membership_request_) {
      pending_.push_back({*membership_request_, id});
      membership_request_.reset();
    }
    for (auto& [to, p] : progress_) replicate(to, false);
    return;
  }
  // A leader that the committed configuration no longer holds hands over.
  if (!m.is_voter(id_)) step_down(vote_.term());
}

// With the commit mark at 5, a write at 4 stays pending and one at 6 fails. A fatal error fails
// both. A failed write may still commit under the next leader, so failure does not prove that it
// was lost.
void Node::fail_pending(const WriteError& error) {
  // Entries already committed are answered when they apply, whoever leads by then.
  bool fatal = error.kind == WriteError::Kind::Fatal;
  std::deque<Pending> keep;
  for (const auto& pw : pending_) {
    if (!fatal && committed_ && pw.log_id.index <= committed_->index)
      keep.push_back(pw);
    else
      actions_.push_back(action::WriteFailed{pw.request, error});
  }
  pending_ = std::move(keep);
  // The final entry of this change does not exist yet, so there is no commit to wait for.
  if (membership_request_) {
    actions_.push_back(action::WriteFailed{*membership_request_, error});
    membership_request_.reset();
  }
}

// ---------------------------------------------------------------- following

std::expected<AppendEntriesResponse, RaftError> Node::handle_append_entries(
    const AppendEntriesRequest& r) {
  // Follows a leader's call: settle who leads, check the previous entry, take what is new, then
  // move the commit mark.
  if (halted()) return std::unexpected(RaftError{halt_reason_});
  const LeaderId& from = r.vote.leader_id;
  hear(from.node_id);
  // Refused are an older term, a sender whose vote is not marked as a leader's, and a second
  // leader in a term that already has one.
  if (from.term < vote_.term() || !r.vote.committed ||
      (from.term == vote_.term() && vote_.committed && vote_.leader_id != from))
    return AppendEntriesResponse::higher(vote_);
  bool was_leader = role_ == Role::Leader;
  set_vote(Vote{from, true});
  // Set before become_follower, so that clients of a deposed leader are pointed to the new one.
  leader_ = from.node_id;
  leader_contact_ = now_;
  if (was_leader || role_ == Role::Candidate) become_follower();
  pre_voting_ = false;
  reset_election_timer();

  // Entries at or below the commit mark are the same in every leader's log.
  std::uint64_t committed_next = committed_ ? committed_->index + 1 : 0;
  // With entries through 5 committed, a previous id at 3 needs no check, but one at 6 must match
  // the entry held there.
  if (r.prev_log_id && r.prev_log_id->index >= committed_next &&
      log_id_at(r.prev_log_id->index) != r.prev_log_id)
    return AppendEntriesResponse::conflict();

  action::AppendLog append;
  for (const Entry& e : r.entries) {
    std::uint64_t i = e.index();
    if (i < committed_next || i < first_index()) continue;
    if (i < next_index()) {
      // An entry held already is passed over without cutting what follows it, so a late, shorter
      // call does not remove newer entries.
      if (log_id_at(i) == e.log_id) continue;
      truncate_from(i);
    }
    if (i != next_index()) break;  // entries out of sequence: take nothing beyond the gap
    if (const auto* m = e.membership()) log_memberships_.push_back({e.log_id, *m});
    log_.push_back(e);
    append.entries.push_back(e);
  }
  // Any truncation was queued inside the loop, so storage drops the old tail before the new
  // entries arrive.
  if (!append.entries.empty()) actions_.push_back(std::move(append));
  // The new entries, or a truncation, may have changed whether this member votes.
  role_ = is_voter() ? Role::Follower : Role::Learner;
  std::optional<LogId> last_new = r.entries.empty() ? r.prev_log_id : r.entries.back().log_id;
  if (last_new && last_new->index >= next_index()) last_new = last_log_id();
  // Only the part this call vouches for may commit. If the leader's mark is 9, the call covers
  // through 6 and the log here reaches 8, the mark goes to 6, as 7 and 8 could be leftovers of
  // another leader.
  if (r.leader_commit && last_new) {
    std::uint64_t c = std::min(r.leader_commit->index, last_new->index);
    if (!committed_ || c > committed_->index) advance_commit(c);
  }
  // The leader counts the entries as held on this answer, so the queued append has to be carried
  // out before it leaves.
  return AppendEntriesResponse::success();
}

void Node::truncate_from(std::uint64_t index) {
  // Looked up before the entries go, as the action needs the id of the first one removed.
  auto id = log_id_at(index);
  if (!id || index < first_index()) return;
  actions_.push_back(action::TruncateLog{*id});
  while (!log_.empty() && log_.back().index() >= index) log_.pop_back();
  // Memberships in the removed part lose their effect, and the one before them counts again.
  while (!log_memberships_.empty() && log_memberships_.back().log_id->index >= index)
    log_memberships_.pop_back();
  // The persisted mark must not point at a removed entry; what remains before the cut was
  // persisted already.
  if (flushed_ && flushed_->index >= index) flushed_ = last_log_id();
}

std::expected<InstallSnapshotResponse, SnapshotError> Node::handle_install_snapshot(
    const InstallSnapshotRequest& r) {
  // Gathers chunks in receiving_ and, with the last one, replaces the part of the log that the
  // snapshot covers.
  if (halted()) return std::unexpected(SnapshotError{halt_reason_});
  const LeaderId& from = r.vote.leader_id;
  hear(from.node_id);
  if (from.term < vote_.term() || !r.vote.committed ||
      (from.term == vote_.term() && vote_.committed && vote_.leader_id != from))
    return InstallSnapshotResponse{vote_};
  bool was_leader = role_ == Role::Leader;
  set_vote(Vote{from, true});
  leader_ = from.node_id;
  leader_contact_ = now_;
  if (was_leader || role_ == Role::Candidate) become_follower();
  pre_voting_ = false;
  reset_election_timer();

  const std::string& sid = r.meta.snapshot_id;
  // Offset 0 starts afresh even when another transfer, or the same one, was under way.
  if (r.offset == 0) {
    receiving_id_ = sid;
    receiving_.clear();
  } else if (receiving_id_ != sid || r.offset != receiving_.size()) {
    // With 300 bytes received, a chunk of 100 bytes at offset 100 is a repeat and gets a plain
    // answer. A gap or another id gives a mismatch, which makes the leader start again at 0.
    if (receiving_id_ == sid && r.offset + r.data.size() <= receiving_.size())
      return InstallSnapshotResponse{vote_};  // a chunk taken before
    return std::unexpected(SnapshotError{SnapshotMismatch{
        SnapshotSegmentId{receiving_id_, receiving_.size()}, SnapshotSegmentId{sid, r.offset}}});
  }
  receiving_.insert(receiving_.end(), r.data.begin(), r.data.end());
  if (!r.done) return InstallSnapshotResponse{vote_};

  auto snap = std::make_shared<Snapshot>();
  snap->meta = r.meta;
  snap->data = std::move(receiving_);
  receiving_ = {};
  receiving_id_.clear();
  const std::optional<LogId>& last = snap->meta.last_log_id;
  // Nothing to do for a snapshot that this member's committed log already covers.
  if (!last || (committed_ && last->index <= committed_->index))
    return InstallSnapshotResponse{vote_};

  // Queued ahead of the truncation and the purge, so the log entries are not dropped before the
  // snapshot that replaces them is installed.
  actions_.push_back(action::InstallSnapshot{snap});
  // Entries after the snapshot are kept when the log agrees with it at its last entry.
  if (log_id_at(last->index) != last) {
    // The cut begins after the commit mark, so committed entries are not truncated; the purge
    // below removes them.
    std::uint64_t cut = std::max(first_index(), committed_ ? committed_->index + 1 : 0);
    if (cut < next_index()) truncate_from(cut);
  }
  committed_ = last;
  actions_.push_back(action::SaveCommitted{*last});
  // The snapshot contains these entries, so they must not be sent for applying again.
  apply_sent_ = last;
  applied_ = last;
  purge_through(*last);
  // Set after the purge, which may have put an older membership from the log in the base.
  base_membership_ = snap->meta.last_membership;
  while (!log_memberships_.empty() && log_memberships_.front().log_id->index <= last->index)
    log_memberships_.erase(log_memberships_.begin());
  if (role_ != Role::Candidate) role_ = is_voter() ? Role::Follower : Role::Learner;
  snapshot_ = snap;
  // The snapshot stands in for the entries up to its last one, so they count as persisted.
  if (flushed_ < last) flushed_ = last;
  // Entries already in the log beyond the snapshot and under the leader's mark become committed
  // by the next append.
  return InstallSnapshotResponse{vote_};
}

void Node::purge_through(const LogId& upto) {
  // The mark only moves forward, so a repeated purge does nothing.
  if (purged_ && purged_->index >= upto.index) return;
  actions_.push_back(action::PurgeLog{upto});
  while (!log_.empty() && log_.front().index() <= upto.index) log_.pop_front();
  purged_ = upto;
  // Fold the membership entries that leave the log into the base.
  while (!log_memberships_.empty() && log_memberships_.front().log_id->index <= upto.index) {
    // With memberships at 3 and 9, a purge through 5 makes the one at 3 the base and keeps 9 in
    // the list. Without this the membership in effect could be lost with its entry.
    base_membership_ = log_memberships_.front();
    log_memberships_.erase(log_memberships_.begin());
  }
}

// ---------------------------------------------------------------- clients

std::expected<LogId, WriteError> Node::client_write(std::uint64_t request, std::string command) {
  // Returning an id means that the entry was appended, not that it is committed; the client is
  // answered by WriteDone or WriteFailed.
  if (halted()) return std::unexpected(forward_error());
  if (role_ != Role::Leader) return std::unexpected(forward_error());
  // The size is measured with the very id the entry will get, so the encoding tested is that of
  // the real entry.
  Entry probe{LogId{vote_.leader_id, next_index()}, Normal{std::move(command)}};
  std::uint64_t size = wire::entry_size(probe);
  if (size > entry_limit()) {
    WriteError e;
    e.kind = WriteError::Kind::TooLarge;
    e.text = "the command is too large to replicate (" + std::to_string(size) +
             " bytes encoded, at most " + std::to_string(entry_limit()) + ")";
    return std::unexpected(e);
  }
  LogId id = append_local(std::move(probe.payload));
  // Ids rise with each append, so pending_ stays in log order, on which applied relies.
  pending_.push_back({request, id});
  for (auto& [to, p] : progress_) replicate(to, false);
  try_commit();
  return id;
}

std::expected<LogId, WriteError> Node::change_membership(std::uint64_t request,
                                                         const MembershipChange& change) {
  // Checks the change against the membership in effect and appends the result. Changes of learners
  // take one entry; a new set of voters goes through a joint configuration first.
  if (halted() || role_ != Role::Leader) return std::unexpected(forward_error());
  auto refuse = [](WriteError::Kind k, std::string text) {
    WriteError e;
    e.kind = k;
    e.text = std::move(text);
    return std::unexpected(e);
  };
  const LoggedMembership& eff = effective_membership();
  // One change at a time: the next one starts from a membership that is committed and not joint.
  if (membership_request_ || eff.membership.is_joint() ||
      (eff.log_id && (!committed_ || eff.log_id->index > committed_->index)))
    return refuse(WriteError::Kind::InProgress,
                  "another membership change is in progress: try again");
  Membership next = eff.membership;
  bool joint = false;
  if (const auto* add = std::get_if<AddLearner>(&change)) {
    if (add->id == 0)
      return refuse(WriteError::Kind::BadMembership, "raft id 0 cannot be a member");
    if (auto it = next.nodes.find(add->id); it != next.nodes.end()) {
      if (it->second == add->node)
        return refuse(WriteError::Kind::BadMembership,
                      "node " + std::to_string(add->id) + " is already a member");
      return refuse(WriteError::Kind::BadMembership,
                    "raft id " + std::to_string(add->id) + " is already taken by another member");
    }
    next.nodes.emplace(add->id, add->node);
  } else if (const auto* rm = std::get_if<RemoveLearner>(&change)) {
    if (next.is_voter(rm->id))
      return refuse(WriteError::Kind::BadMembership,
                    "node " + std::to_string(rm->id) + " is a voter: change the voters first");
    if (!next.nodes.erase(rm->id))
      return refuse(WriteError::Kind::BadMembership,
                    "node " + std::to_string(rm->id) + " is not a member");
  } else {
    const auto& cv = std::get<ChangeVoters>(change);
    if (cv.voters.empty())
      return refuse(WriteError::Kind::BadMembership, "a membership needs at least one voter");
    for (RaftId v : cv.voters)
      if (!next.nodes.contains(v))
        return refuse(WriteError::Kind::BadMembership,
                      "node " + std::to_string(v) + " is not a learner: add it first");
    std::set<RaftId> old = next.voters();
    // The same voters again need no joint phase, so one entry with a single configuration is
    // enough.
    if (old == cv.voters) {
      next.configs = {cv.voters};
    } else {
      // From {1, 2, 3} to {1, 2, 4}, both sets must agree until the joint entry commits and
      // after_commit_leader appends {1, 2, 4} alone.
      next.configs = {old, cv.voters};
      joint = true;
    }
    membership_retain_ = cv.retain;
  }
  if (std::uint64_t size = wire::entry_size(Entry{LogId{vote_.leader_id, next_index()}, next});
      size > entry_limit())
    return refuse(WriteError::Kind::TooLarge, "the membership is too large to replicate (" +
                                                  std::to_string(size) + " bytes encoded)");
  LogId id = append_local(std::move(next));
  // A joint entry is only the first half, so its request is held back until the final entry has an
  // id.
  if (joint)
    membership_request_ = request;
  else
    pending_.push_back({request, id});
  for (auto& [to, p] : progress_) replicate(to, false);
  try_commit();
  return id;
}

// ---------------------------------------------------------------- storage completions

void Node::log_persisted(const LogId& last) {
  // Storage reports that the log is written through last, which lets the leader count its own
  // copy.
  if (halted()) return;
  // Only what is still in the log counts; a later truncation may have removed it.
  if (log_id_at(last.index) != last) return;
  if (last > flushed_ || !flushed_ || last.index > flushed_->index) flushed_ = last;
  try_commit();
}

// The state machine reports that it has applied through last. One report can cover a batch and
// answers all the writes in it, also after leadership has moved on.
void Node::applied(const LogId& last) {
  if (halted()) return;
  if (last > applied_) applied_ = last;
  while (!pending_.empty() && pending_.front().log_id.index <= last.index) {
    const Pending& pw = pending_.front();
    actions_.push_back(action::WriteDone{pw.request, pw.log_id});
    pending_.pop_front();
  }
  maybe_build_snapshot();
}

void Node::maybe_build_snapshot() {
  // A setting of 0 turns snapshots off, and one build runs at a time.
  if (building_snapshot_ || !applied_ || config_.snapshot_every == 0) return;
  std::uint64_t last_snap =
      snapshot_ && snapshot_->meta.last_log_id ? snapshot_->meta.last_log_id->index + 1 : 0;
  // With the last snapshot at 99 and a distance of 50, the next build starts once index 149 is
  // applied, 50 entries later.
  if (applied_->index + 1 < last_snap + config_.snapshot_every) return;
  building_snapshot_ = true;
  actions_.push_back(action::BuildSnapshot{});
}

void Node::snapshot_built(Snapshot snapshot) {
  // Cleared ahead of the early returns, so a result that is not used does not block later builds.
  building_snapshot_ = false;
  if (halted()) return;
  const auto& last = snapshot.meta.last_log_id;
  if (!last) return;
  // A snapshot from the leader may have been installed during the build; an older one must not
  // replace it.
  if (snapshot_ && snapshot_->meta.last_log_id >= last) return;
  snapshot_ = std::make_shared<Snapshot>(std::move(snapshot));
  // Without this test the subtraction would wrap below zero.
  if (last->index < config_.keep_after_snapshot) return;
  // With a last index of 100 and 20 to keep, the purge goes through 80. Entries 81 to 100 stay, so
  // a member slightly behind gets entries instead of a whole snapshot.
  std::uint64_t upto = last->index - config_.keep_after_snapshot;
  if (auto id = log_id_at(upto); id && upto >= first_index()) purge_through(*id);
}

std::optional<Fatal> Node::halt_reason() const {
  if (!halted()) return std::nullopt;
  return halt_reason_;
}

// The first reason stands, except that a later Stopped replaces it. Pending writes fail with the
// reason, committed ones included, as nothing more is reported as applied.
void Node::halt(Fatal fatal) {
  if (halted()) {
    if (fatal.kind == Fatal::Kind::Stopped) halt_reason_ = fatal;
    return;
  }
  halt_reason_ = fatal;
  WriteError e;
  e.kind = WriteError::Kind::Fatal;
  e.fatal = fatal;
  fail_pending(e);
  progress_.clear();
  role_ = Role::Halted;
}

// Leaves an empty list behind, so an action is handed out once.
std::vector<Action> Node::take_actions() { return std::exchange(actions_, {}); }

Status Node::status() const {
  Status s;
  s.id = id_;
  s.role = role_;
  s.vote = vote_;
  s.leader = leader_;
  s.last_log_id = last_log_id();
  s.committed = committed_;
  s.applied = applied_;
  s.purged = purged_;
  s.membership = effective_membership();
  if (snapshot_) s.snapshot = snapshot_->meta;
  if (role_ == Role::Leader)
    for (const auto& [to, p] : progress_) s.replicated[to] = p.matched;
  for (const auto& [node, addr] : s.membership.membership.nodes) {
    if (node == id_) continue;
    auto heard = heard_.find(node);
    // A member not heard from yet is counted from this node's start: started at 1000 and now at
    // 1500, it has been quiet for 500 ms.
    const std::uint64_t at = heard == heard_.end() ? started_ : heard->second;
    s.quiet_ms[node] = now_ > at ? now_ - at : 0;
  }
  s.halt = halt_reason();
  return s;
}

}  // namespace tavrin::consensus::raft
