#pragma once
// The cluster log's access: whether this device runs Raft, a copy of the agreed state, the state
// as last applied, submissions and the halted store's text. A device without the cluster log
// holds an empty access, which says so to every call.
#include <memory>
#include <optional>
#include <string>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/log/cluster_log.hpp"

namespace tavrin::service::core {

// The cluster log: Raft and its state machine, when this device runs them.
struct ConsensusHandle {
  std::shared_ptr<consensus::transport::RaftInstance> raft;
  std::shared_ptr<consensus::store::OpenedRaftStore> store;
  // Submissions, the log's bootstrap and the Raft membership upkeep; it holds the change lock
  // ("changing") that orders this node's submissions.
  std::shared_ptr<log::ClusterLog> cluster_log;
  // A copy of the agreed state (taken under the state machine's lock, which is released at once).
  consensus::state::Agreed agreed() const { return store->store.current_machine().agreed; }
};

// What a log access reads and submits through: the cluster log this device runs, or a log held
// in memory that stands in for it.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  virtual consensus::state::Agreed agreed() const = 0;
  virtual std::shared_ptr<const consensus::state::Agreed> applied() const = 0;
  virtual network::Task<std::optional<std::string>> submit_change(
      consensus::state::Change change) = 0;
  virtual std::optional<std::string> stale() const = 0;
};

class LogAccess {
 public:
  LogAccess() = default;  // a device without the cluster log
  explicit LogAccess(ConsensusHandle consensus);
  explicit LogAccess(std::shared_ptr<LogBackend> backend) : backend_(std::move(backend)) {}

  bool runs_raft() const { return backend_ != nullptr; }
  // A copy of the agreed state; none without the cluster log.
  std::optional<consensus::state::Agreed> agreed() const;
  // The agreed state as the log last applied it; none without the cluster log or before the first
  // apply.
  std::shared_ptr<const consensus::state::Agreed> applied() const;
  // Submits a change through the log's change lock; the refusal's text, none when it was taken.
  network::Task<std::optional<std::string>> submit_change(consensus::state::Change change) const;
  // Why the store halted, while it is; none while it runs or without the cluster log.
  std::optional<std::string> stale() const;

 private:
  std::shared_ptr<LogBackend> backend_;
};

}  // namespace tavrin::service::core
