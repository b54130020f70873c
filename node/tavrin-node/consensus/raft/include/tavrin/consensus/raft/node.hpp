#pragma once
// The Raft core of one member: a deterministic state machine. Calls from other members, answers to
// its own calls, the passing of time and the completion of storage work go in; actions come out
// (take_actions), to be carried out in order by the caller (see runner.hpp). An answer that a
// handler returns may be sent only after every action queued up to that point has been carried
// out, so that what it states is on stable storage first.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/consensus/raft/errors.hpp"
#include "tavrin/consensus/raft/network.hpp"
#include "tavrin/consensus/raft/storage.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

struct Config {
  std::string cluster_name = "tavrin";
  std::uint64_t election_timeout_min_ms = 1500;
  std::uint64_t election_timeout_max_ms = 3000;
  std::uint64_t heartbeat_ms = 300;
  // Bound on the encoded size of one append call (its entries) and of one snapshot call (its
  // chunk), well under the 16 MiB frame that a member accepts. A command or membership whose entry
  // alone would not fit in a call is refused.
  std::uint64_t max_payload_bytes = 4u << 20;
  // Snapshot policy: build one once this many entries were applied since the last one, then purge
  // the log up to that many entries below it.
  std::uint64_t snapshot_every = 5000;
  std::uint64_t keep_after_snapshot = 1000;
  std::uint64_t random_seed = 0;  // the randomised election timeouts
};

enum class Role { Learner, Follower, Candidate, Leader, Halted };
const char* role_name(Role r);

namespace action {
struct SaveVote {
  Vote vote;
};
// Append to the stored log; once durable, call Node::log_persisted with the last log id.
struct AppendLog {
  std::vector<Entry> entries;
};
struct TruncateLog {
  LogId from;
};
struct PurgeLog {
  LogId upto;
};
struct SaveCommitted {
  LogId committed;
};
// Apply committed entries; then call Node::applied with the last log id.
struct Apply {
  std::vector<Entry> entries;
};
// Build a snapshot (may run beside later applies); then call Node::snapshot_built.
struct BuildSnapshot {};
struct InstallSnapshot {
  std::shared_ptr<const Snapshot> snapshot;
};
struct SendAppend {
  RaftId to;
  NodeAddr node;
  AppendEntriesRequest request;
};
struct SendVote {
  RaftId to;
  NodeAddr node;
  VoteRequest request;
};
struct SendSnapshot {
  RaftId to;
  NodeAddr node;
  InstallSnapshotRequest request;
};
// A client write or membership change that was applied, or that failed.
struct WriteDone {
  std::uint64_t request;
  LogId log_id;
};
struct WriteFailed {
  std::uint64_t request;
  WriteError error;
};
}  // namespace action

using Action =
    std::variant<action::SaveVote, action::AppendLog, action::TruncateLog, action::PurgeLog,
                 action::SaveCommitted, action::Apply, action::BuildSnapshot,
                 action::InstallSnapshot, action::SendAppend, action::SendVote,
                 action::SendSnapshot, action::WriteDone, action::WriteFailed>;

// A change of the membership, made by the leader through the log.
struct AddLearner {
  RaftId id;
  NodeAddr node;
};
struct RemoveLearner {
  RaftId id;
};
// New voters (each must already be a node); removed voters stay as learners when `retain` is true.
struct ChangeVoters {
  std::set<RaftId> voters;
  bool retain = true;
};
using MembershipChange = std::variant<AddLearner, RemoveLearner, ChangeVoters>;

// What the core publishes about itself.
struct Status {
  RaftId id = 0;
  Role role = Role::Learner;
  Vote vote;
  std::optional<RaftId> leader;
  std::optional<LogId> last_log_id;
  std::optional<LogId> committed;
  std::optional<LogId> applied;
  std::optional<LogId> purged;
  LoggedMembership membership;  // the effective one: the last in the log
  std::optional<SnapshotMeta> snapshot;
  // On the leader: the highest log id known to be replicated to each other node (none: not yet).
  std::map<RaftId, std::optional<LogId>> replicated;
  // For each other node of the membership: how long ago this node last heard from it (a call of
  // its, or its answer to one of this node's), in milliseconds; since the core started when never.
  // A leader hears from every node at each heartbeat, a follower from the leader.
  std::map<RaftId, std::uint64_t> quiet_ms;
  // Why the core is halted, while it is: what it applied may since have been passed by the cluster.
  std::optional<Fatal> halt;
};

class Node {
 public:
  Node(RaftId id, Config config, InitialState state, std::uint64_t now_ms);

  // Makes a new cluster on a node that never belonged to one: logs `membership` at index 0.
  std::expected<void, WriteError> initialize(const Membership& membership);

  void tick(std::uint64_t now_ms);
  // When the next tick has something to do (a heartbeat or an election timeout), if nothing comes
  // in before it.
  std::uint64_t next_deadline() const;

  // Calls from other members.
  std::expected<AppendEntriesResponse, RaftError> handle_append_entries(
      const AppendEntriesRequest& r);
  std::expected<VoteResponse, RaftError> handle_vote(const VoteRequest& r);
  std::expected<InstallSnapshotResponse, SnapshotError> handle_install_snapshot(
      const InstallSnapshotRequest& r);

  // Answers to this node's own calls, with the request they answer.
  void on_append_answer(RaftId from, const AppendEntriesRequest& r,
                        const RpcResult<AppendEntriesResponse>& answer);
  void on_vote_answer(RaftId from, const VoteRequest& r, const RpcResult<VoteResponse>& answer);
  void on_snapshot_answer(RaftId from, const InstallSnapshotRequest& r,
                          const RpcResult<InstallSnapshotResponse>& answer);

  // A client write: on the leader the command is appended and `request` is answered by WriteDone
  // once applied here (or WriteFailed); elsewhere it is refused at once with ForwardToLeader.
  std::expected<LogId, WriteError> client_write(std::uint64_t request, std::string command);
  std::expected<LogId, WriteError> change_membership(std::uint64_t request,
                                                     const MembershipChange& change);

  // Completions of storage work.
  void log_persisted(const LogId& last);
  void applied(const LogId& last);
  void snapshot_built(Snapshot snapshot);
  // A storage failure: the core halts and every waiting write fails. A stop (Fatal::stopped) is
  // final and takes the place of an earlier storage failure.
  void halt(Fatal fatal);
  // Why the core is halted; nothing while it runs.
  std::optional<Fatal> halt_reason() const;

  std::vector<Action> take_actions();
  bool has_actions() const { return !actions_.empty(); }

  Status status() const;
  RaftId id() const { return id_; }
  const Config& config() const { return config_; }
  Role role() const { return role_; }
  const Vote& vote() const { return vote_; }
  std::optional<LogId> last_log_id() const;
  std::optional<LogId> committed() const { return committed_; }
  std::optional<LogId> purged() const { return purged_; }
  const std::deque<Entry>& log() const { return log_; }
  const LoggedMembership& effective_membership() const;
  const LoggedMembership& committed_membership() const;
  std::optional<LogId> log_id_at(std::uint64_t index) const;
  const Entry* entry_at(std::uint64_t index) const;

 private:
  struct Progress {
    std::optional<LogId> matched;
    std::uint64_t next = 0;
    std::uint64_t backoff = 1;
    bool inflight = false;
    // A snapshot being sent: which one and how far.
    std::shared_ptr<const Snapshot> snapshot;
    std::uint64_t snapshot_offset = 0;
  };
  struct Pending {
    std::uint64_t request;
    LogId log_id;
  };

  std::uint64_t first_index() const { return purged_ ? purged_->index + 1 : 0; }
  std::uint64_t next_index() const;
  bool is_voter() const;
  bool halted() const { return role_ == Role::Halted; }
  void reset_election_timer();
  void set_vote(const Vote& v);
  void become_follower();
  void step_down(std::uint64_t term);
  void start_pre_vote();
  void start_election();
  bool hears_leader() const;
  void become_leader();
  LogId append_local(Payload payload);
  void sync_progress();
  void replicate(RaftId to, bool force);
  void send_snapshot_chunk(RaftId to, Progress& p);
  void try_commit();
  void advance_commit(std::uint64_t index);
  void truncate_from(std::uint64_t index);
  void purge_through(const LogId& upto);
  void after_commit_leader();
  void fail_pending(const WriteError& error);
  void maybe_build_snapshot();
  NodeAddr addr_of(RaftId id) const;
  // Notes that `from` was heard from now.
  void hear(RaftId from);
  WriteError forward_error() const;
  std::uint64_t entry_limit() const;

  RaftId id_;
  Config config_;
  std::mt19937_64 rng_;
  std::uint64_t now_ = 0;
  std::uint64_t election_deadline_ = 0;
  std::optional<std::uint64_t> leader_contact_;  // when a leader was last heard from
  std::uint64_t heartbeat_due_ = 0;
  std::uint64_t started_ = 0;              // when the core started
  std::map<RaftId, std::uint64_t> heard_;  // when each other node was last heard from

  Role role_ = Role::Learner;
  Vote vote_;
  std::optional<RaftId> leader_;
  std::deque<Entry> log_;
  std::optional<LogId> purged_;
  std::optional<LogId> committed_;
  std::optional<LogId> apply_sent_;  // the last entry handed over for applying
  std::optional<LogId> applied_;
  LoggedMembership base_membership_;               // in force at the purge mark / snapshot
  std::vector<LoggedMembership> log_memberships_;  // membership entries in the log, in order
  std::shared_ptr<const Snapshot> snapshot_;
  bool building_snapshot_ = false;

  // Receiving a snapshot.
  std::string receiving_id_;
  Bytes receiving_;

  // Campaigning: the members that granted this node's vote, or its pre-vote while `pre_voting_`.
  std::set<RaftId> granted_;
  bool pre_voting_ = false;

  // Leading.
  std::map<RaftId, Progress> progress_;
  std::optional<LogId> flushed_;  // this node's own durable log end
  std::deque<Pending> pending_;
  std::optional<std::uint64_t> membership_request_;  // answered when the change is final
  bool membership_retain_ = true;

  Fatal halt_reason_ = Fatal::stopped();

  std::vector<Action> actions_;
};

}  // namespace tavrin::consensus::raft
