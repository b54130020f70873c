#pragma once
// The records of the Raft core. They are stored and travel between members in one and the same
// form (see json.hpp for their compact JSON text).
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/common/encoding.hpp"

namespace tavrin::consensus::raft {

// A member's Raft node id: the first 8 bytes of its 32-byte node id, little-endian. 0 is never a
// member: it stands for "no vote" in a vote record.
using RaftId = std::uint64_t;

struct LeaderId {
  std::uint64_t term = 0;
  RaftId node_id = 0;
  friend auto operator<=>(const LeaderId&, const LeaderId&) = default;
};

// Ordered by leader id (term, then node id), then by index. An absent log id (nullopt) lies below
// every present one, as std::optional orders it.
struct LogId {
  LeaderId leader_id;
  std::uint64_t index = 0;
  friend auto operator<=>(const LogId&, const LogId&) = default;
};

// The vote of a member: the term it is in and the candidate it voted for in that term
// (node id 0: none yet). `committed` is true once that candidate is known to lead the term.
struct Vote {
  LeaderId leader_id;
  bool committed = false;
  std::uint64_t term() const { return leader_id.term; }
  friend bool operator==(const Vote&, const Vote&) = default;
};

struct NodeAddr {
  std::string addr;
  friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

// One configuration of voters, or two during a joint change (old, then new). Nodes that belong to
// no configuration are learners: they receive the log but do not vote.
struct Membership {
  std::vector<std::set<RaftId>> configs;
  std::map<RaftId, NodeAddr> nodes;

  bool is_joint() const { return configs.size() > 1; }
  bool is_voter(RaftId id) const;
  std::set<RaftId> voters() const;  // the union of the configurations
  // Whether the ids in `granted` hold a majority in every configuration (false without any).
  template <class Pred>
  bool has_quorum(Pred&& granted) const {
    if (configs.empty()) return false;
    for (const auto& c : configs) {
      std::size_t n = 0;
      for (RaftId id : c) n += granted(id) ? 1 : 0;
      if (c.empty() || n * 2 <= c.size()) return false;
    }
    return true;
  }
  friend bool operator==(const Membership&, const Membership&) = default;
};

struct LoggedMembership {
  std::optional<LogId> log_id;
  Membership membership;
  friend bool operator==(const LoggedMembership&, const LoggedMembership&) = default;
};

struct Blank {
  friend bool operator==(const Blank&, const Blank&) = default;
};
// A normal entry carries one log command as its compact JSON text, untouched by the core.
struct Normal {
  std::string command;
  friend bool operator==(const Normal&, const Normal&) = default;
};
using Payload = std::variant<Blank, Normal, Membership>;

struct Entry {
  LogId log_id;
  Payload payload;
  std::uint64_t index() const { return log_id.index; }
  const Membership* membership() const { return std::get_if<Membership>(&payload); }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct SnapshotMeta {
  std::optional<LogId> last_log_id;
  LoggedMembership last_membership;
  std::string snapshot_id;
  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

struct Snapshot {
  SnapshotMeta meta;
  Bytes data;
};

// What the log holds: the purge mark and the last log id (the purge mark when no entry is left).
struct LogState {
  std::optional<LogId> purged;
  std::optional<LogId> last_log_id;
};

// ---- calls between members ----

struct AppendEntriesRequest {
  Vote vote;
  std::optional<LogId> prev_log_id;
  std::vector<Entry> entries;
  std::optional<LogId> leader_commit;
};

struct AppendEntriesResponse {
  enum class Kind { Success, PartialSuccess, Conflict, HigherVote };
  Kind kind = Kind::Success;
  std::optional<LogId> matching;  // PartialSuccess: the last log id taken
  Vote vote;                      // HigherVote: the receiver's vote
  static AppendEntriesResponse success() { return {}; }
  static AppendEntriesResponse conflict() { return {Kind::Conflict, {}, {}}; }
  static AppendEntriesResponse higher(const Vote& v) { return {Kind::HigherVote, {}, v}; }
  friend bool operator==(const AppendEntriesResponse&, const AppendEntriesResponse&) = default;
};

// A pre-vote asks whether the members would vote for `vote` (the term after the candidate's own)
// without anyone, the candidate included, taking up that term: a member that cannot win, or that
// merely lost touch with a leader the others still follow, then leaves the terms alone.
struct VoteRequest {
  Vote vote;
  std::optional<LogId> last_log_id;
  bool pre_vote = false;
};

struct VoteResponse {
  Vote vote;
  bool vote_granted = false;
  std::optional<LogId> last_log_id;
};

struct InstallSnapshotRequest {
  Vote vote;
  SnapshotMeta meta;
  std::uint64_t offset = 0;
  Bytes data;
  bool done = false;
};

struct InstallSnapshotResponse {
  Vote vote;
};

}  // namespace tavrin::consensus::raft
