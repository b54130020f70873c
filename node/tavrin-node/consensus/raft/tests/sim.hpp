#pragma once
// A seeded, deterministic simulation of a Raft cluster: every member runs the real core and runner
// on in-memory storage; the network loses, delays and reorders calls and can be cut into parts;
// members crash (also halfway through carrying out their actions) and restart from their storage,
// or pause (as a stopped process: no ticks, and nothing reaches it or leaves it) and resume.
// After every event the safety properties of Raft are checked; the first violation is recorded.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tavrin/consensus/raft/memory.hpp"
#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/runner.hpp"

namespace tavrin::consensus::raft::sim {

struct Options {
  int nodes = 3;
  std::uint64_t seed = 1;
  double loss = 0.0;  // chance that a call or its answer is lost
  std::uint64_t min_delay_ms = 1;
  std::uint64_t max_delay_ms = 20;
  bool crash_mid_actions = false;  // crashes may strike between two actions of a member
  Config config = default_config();

  static Config default_config() {
    Config c;
    c.election_timeout_min_ms = 150;
    c.election_timeout_max_ms = 300;
    c.heartbeat_ms = 30;
    c.max_payload_bytes = 1000;  // a few entries per call, snapshots in many chunks
    c.snapshot_every = 30;
    c.keep_after_snapshot = 5;
    return c;
  }
};

class Cluster {
 public:
  struct Member {
    MemLogStore log;
    MemStateMachine machine;
    std::unique_ptr<Node> node;
    std::unique_ptr<Runner> runner;
    bool up = false;
    bool paused = false;
    std::uint64_t tick_epoch = 0;  // a resume starts a new tick loop; the old one ends
    bool crash_now = false;
    std::uint64_t generation = 0;
    std::uint64_t commit_checked = 0;
    std::tuple<std::uint64_t, std::size_t, std::optional<LogId>, std::optional<LogId>, Role,
               std::uint64_t, std::uint64_t>
        fingerprint;
  };

  explicit Cluster(Options o);
  ~Cluster();

  // Members are numbered 1..nodes. Member 1 creates the cluster with `voters` (all when empty).
  void create(std::set<RaftId> voters = {});

  void run_for(std::uint64_t ms);
  bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms);
  std::uint64_t now() const { return now_; }

  void crash(RaftId id);
  void restart(RaftId id);
  bool is_up(RaftId id) const { return members_.at(id)->up; }
  // A paused member keeps its state; calls to it and its answers are lost, as are the answers to
  // the calls it made. On resume its clock has moved on by the whole pause.
  void pause(RaftId id);
  void resume(RaftId id);
  // Links between the parts are cut; one part only heals everything.
  void partition(const std::vector<std::set<RaftId>>& parts);
  void heal() { cut_.clear(); }
  void isolate(RaftId id);
  void set_loss(double loss) { opts_.loss = loss; }
  void stop_torn_crashes() { opts_.crash_mid_actions = false; }

  std::optional<RaftId> leader() const;  // the up leader of the highest term
  Member& member(RaftId id) { return *members_.at(id); }
  Node& node(RaftId id) { return *members_.at(id)->node; }
  std::vector<RaftId> ids() const;

  // A client write submitted at `at`; forwarded to the leader it names, a few times at most.
  void write(RaftId at, const std::string& command, int hops = 3);
  void change(RaftId at, const MembershipChange& change);
  const std::map<std::string, LogId>& acked() const { return acked_; }
  std::uint64_t membership_changes_done() const { return changes_done_; }

  // The first violation of a safety property, if any; checked after every event.
  const std::optional<std::string>& violation() const { return violation_; }
  void check();
  std::string dump() const;
  // After healing: whether every member of the committed membership holds every acked write.
  std::optional<std::string> check_converged();

  std::mt19937_64& rng() { return rng_; }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

 private:
  class Net;
  friend class Net;
  void schedule(std::uint64_t at, std::function<void()> fn);
  bool linked(RaftId a, RaftId b) const;
  void start(RaftId id, InitialState st);
  void sweep();
  void tick_loop(RaftId id, Runner* r, std::uint64_t epoch);
  bool reachable(RaftId id) const;
  void fail(std::string what);

  Options opts_;
  std::mt19937_64 rng_;
  std::uint64_t now_ = 0;
  std::uint64_t seq_ = 0;
  struct Event {
    std::uint64_t at, seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::map<RaftId, std::unique_ptr<Member>> members_;
  std::map<RaftId, std::unique_ptr<Net>> nets_;
  std::set<std::pair<RaftId, RaftId>> cut_;

  std::map<std::uint64_t, RaftId> leaders_;             // term -> leader
  std::map<std::uint64_t, LogId> committed_;            // index -> committed log id
  std::map<std::uint64_t, std::uint64_t> commit_term_;  // index -> term it was first seen committed
  std::map<std::string, LogId> acked_;
  std::map<std::uint64_t, LogId> acked_at_;
  std::uint64_t changes_done_ = 0;
  std::optional<std::string> violation_;
  std::map<RaftId, std::uint64_t> checked_applied_;  // per member: commands already checked
  std::map<RaftId, std::uint64_t> installs_seen_;
  std::vector<std::string> canon_;
  std::vector<Member*> up_;  // scratch space of check()
  std::vector<RaftId> up_ids_;
  std::vector<char> changed_;  // the commands in applied order
};

}  // namespace tavrin::consensus::raft::sim
