#pragma once
// Runs a Raft core against its storage and network on one thread: carries out the core's actions
// in order (storage first, so that nothing is sent before what it states is durable), feeds the
// completions back, and routes the answers of calls and the outcome of client writes.
#include <cstdint>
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

  void tick(std::uint64_t now_ms);

  // Calls from other members; no answer when the runner was stopped while carrying them out.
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

  // Consulted before each action; returning true stops the runner for good at that point, as a
  // process that dies there would (used by the simulator).
  std::function<bool()> interrupt;
  bool stopped() const { return stopped_; }

 private:
  void execute(Action& a);
  void finish(std::uint64_t request, std::expected<LogId, WriteError> outcome);

  Node& node_;
  LogStore& log_;
  StateMachine& machine_;
  Network& network_;
  std::shared_ptr<Runner*> self_;  // lets late answers find out that the runner is gone
  std::map<std::uint64_t, WriteCallback> writes_;
  std::uint64_t next_request_ = 1;
  bool stopped_ = false;
  bool running_ = false;
};

}  // namespace tavrin::consensus::raft
