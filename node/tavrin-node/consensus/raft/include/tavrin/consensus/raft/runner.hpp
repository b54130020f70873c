#pragma once
// Runs a Raft core against its storage and network on one thread: carries out the core's actions
// in order (storage first, so that nothing is sent before what it states is durable), feeds the
// completions back, and routes the answers of calls and the outcome of client writes.
//
// Storage work that fails halts the core: it answers every call with the failure and every write
// fails. The runner tries the failed work again on its ticks, after 0.5 s, then after twice as long
// each time up to 30 s; once it succeeds, the core starts again from what its storage holds, as
// it would after a restart of the process (a full disk that has room again, say).
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "tavrin/consensus/raft/network.hpp"
#include "tavrin/consensus/raft/node.hpp"
#include "tavrin/consensus/raft/storage.hpp"

namespace tavrin::consensus::raft {

class Runner {
 public:
  using WriteCallback = std::function<void(std::expected<LogId, WriteError>)>;

  Runner(Node& node, LogStore& log, StateMachine& machine, Network& network);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Node& node() { return node_; }

  // The waits between tries of storage work that failed.
  static constexpr std::uint64_t kFirstRetryMs = 500;
  static constexpr std::uint64_t kLastRetryMs = 30'000;
  // How many times storage work failed and halted the core. An answer to a call must not leave when
  // this moved between taking the call and its actions being carried out: what it states may not
  // be durable.
  std::uint64_t storage_halts() const { return halts_; }

  void tick(std::uint64_t now_ms);

  // Calls from other members; no answer when the runner was stopped while carrying them out, and
  // the halt when storage work failed while carrying them out.
  std::optional<std::expected<AppendEntriesResponse, RaftError>> append_entries(
      const AppendEntriesRequest& r);
  std::optional<std::expected<VoteResponse, RaftError>> vote(const VoteRequest& r);
  std::optional<std::expected<InstallSnapshotResponse, SnapshotError>> install_snapshot(
      const InstallSnapshotRequest& r);

  // The callback runs once: when the entry has been applied here, or when the write fails
  // (at once when this node does not lead).
  void client_write(std::string command, WriteCallback done);
  void change_membership(const MembershipChange& change, WriteCallback done);

  // Carries out every queued action.
  void run();

  // Storage work on another thread: `work` calls the store there, and `done` must afterwards be
  // run back on the runner's thread. The runner hands over one piece at a time and carries out
  // nothing after it until it is done, so the order holds and nothing is sent before what it
  // states is durable. Without it the store is called inline.
  using Offload = std::function<void(std::function<void()> work, std::function<void()> done)>;
  void set_offload(Offload offload) { offload_ = std::move(offload); }
  // Runs `then` once every action queued so far has been carried out (at once when none waits),
  // or when the runner stops.
  void after_flush(std::function<void()> then);

  // Consulted before each action; returning true stops the runner for good at that point, as a
  // process that dies there would (used by the simulator).
  std::function<bool()> interrupt;
  bool stopped() const { return stopped_; }

 private:
  struct StorageJob;
  struct Retry;
  void execute(Action& a);
  // The outcome of storage work: the completions, or the halt.
  void complete(const std::shared_ptr<StorageJob>& job);
  void maybe_retry();
  void retried(Retry& retry);
  template <class R>
  R halted_since(std::uint64_t halts, R answer) const;
  void finish(std::uint64_t request, std::expected<LogId, WriteError> outcome);
  void enqueue();
  void store_elsewhere(std::uint64_t seq, Action a);
  void stored(const std::shared_ptr<StorageJob>& job);
  static std::shared_ptr<StorageJob> single_job(std::uint64_t seq, Action a);
  bool storage_halted() const;
  void send_ahead();
  void notify_flushed();
  std::uint64_t first_undone() const;

  Node& node_;
  LogStore& log_;
  StateMachine& machine_;
  Network& network_;
  std::shared_ptr<Runner*> self_;  // lets late answers find out that the runner is gone
  std::map<std::uint64_t, WriteCallback> writes_;
  std::uint64_t next_request_ = 1;
  bool stopped_ = false;
  bool running_ = false;
  Offload offload_;
  // Actions taken from the core and not yet carried out, each with its number in the order taken.
  std::deque<std::pair<std::uint64_t, Action>> queue_;
  std::uint64_t next_seq_ = 1;
  std::shared_ptr<StorageJob> out_;  // the piece of storage work that is out
  bool storing_ = false;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> flush_waiters_;

  std::uint64_t now_ = 0;  // of the last tick
  std::uint64_t halts_ = 0;
  Fatal last_halt_ = Fatal::stopped();
  std::shared_ptr<StorageJob> failed_;  // the storage work that halted the core, to try again
  std::uint64_t retry_at_ = 0;
  std::uint64_t retry_wait_ = kFirstRetryMs;
  bool retrying_ = false;
};

}  // namespace tavrin::consensus::raft
