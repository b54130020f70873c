#pragma once
// The node's side of the cluster log: submitting signed changes and waiting until the cluster has
// applied them, seeding and beginning the log on the device that holds the cluster key, writing
// the members and relays that the agreed state lacks, and keeping the Raft group in step with the
// members. Everything here runs on the endpoint's executor (the Raft instance's thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/consensus/transport/write.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"

namespace tavrin::service::log {

using consensus::state::Agreed;
using consensus::state::Change;
using consensus::state::Command;
using consensus::transport::RaftInstance;

// What the cluster log side is built from; the service start-up fills it.
struct ClusterLogParts {
  std::shared_ptr<RaftInstance> raft;
  // The applied state, as the Raft store publishes it (`RaftStateFeed::agreed` or `subscribe()`).
  consensus::store::AgreedReceiver agreed;
  // This node's key: it signs the changes that this node submits.
  consensus::state::SigningKey node_key;
  // The cluster's public key (the cluster id): membership tokens are checked against it.
  std::optional<ClusterId> cluster_id;
  // Whether this device holds the cluster's signing key (it seeds and begins the log).
  bool holds_cluster_key = false;
  // The cluster name of the device's membership, read at start-up.
  std::string cluster_name;
  // The device's own state store: its relays and member records.
  std::optional<device::StateStore> state_store;
  // How long a write may look for a leader before it gives up (tests shorten it).
  consensus::transport::WriteLimits write_limits{};
  // How long a submission waits for the cluster to apply its change after the write.
  std::chrono::milliseconds apply_wait{10'000};
  // Where the lines of the error stream go (the store halting and working again); none: standard
  // error.
  std::function<void(std::string_view)> to_errors{};
};

// The member facts that the Raft membership upkeep reads of the service.
struct UpkeepSources {
  // The platform (`DeviceInfo.platform`) of every member with a device record ("devices").
  std::function<std::map<NodeId, std::uint32_t>()> platforms;
  // The members being removed ("removing").
  std::function<std::set<NodeId>()> removing;
  // The member set.
  std::shared_ptr<network::MemberSet> members;
};

class ClusterLog : public std::enable_shared_from_this<ClusterLog> {
 public:
  static std::shared_ptr<ClusterLog> make(ClusterLogParts parts);
  ~ClusterLog();
  ClusterLog(const ClusterLog&) = delete;
  ClusterLog& operator=(const ClusterLog&) = delete;

  const std::shared_ptr<RaftInstance>& raft() const { return parts_.raft; }
  const ClusterLogParts& parts() const { return parts_; }
  // The applied state as it stands (one immutable copy; nothing is held).
  std::shared_ptr<const Agreed> agreed() const;
  // Why the applied state may be old: this member's Raft core halted on a storage failure (a full
  // disk, say) and the cluster may have moved on without it; nothing while it follows the log.
  // Reads of the state are to say so or be refused; writes fail with this text meanwhile. The
  // core tries its storage again by itself and the text goes once it works.
  std::optional<std::string> stale() const;
  // This node's id as 64 lower-case hexadecimal digits: the signer text of its changes.
  std::string signer() const;
  bool is_leader() const;

  // Signs the change with the node key, writes it, and returns once the cluster applied it as
  // this node's change; else the sentence for the person. One submission at a time per node.
  network::Task<std::optional<std::string>> submit_change(Change change);
  // Writes one command (through the leader when this node does not lead).
  network::Task<std::optional<std::string>> write(Command command);

  // Once, on the device that holds the cluster key: makes the Raft group of this one node when
  // there is none, seeds the log with the name, relays and members, and begins the signed changes.
  // False only when the Raft library cannot be asked or initialised.
  network::Task<bool> bootstrap();
  // True once bootstrap has seeded the log and begun the signed changes. Changes signed with the
  // cluster key wait for it: one written first would take the first change's place, ahead of the
  // members it should follow.
  bool seeded() const { return seeded_.load(); }
  // Writes the members of the state store (with tokens that verify) that the agreed state lacks,
  // and the store's relays while the log is still being seeded. Run at start and whenever the
  // leader changes; writes nothing when nothing is missing.
  network::Task<void> reconcile();
  // One pass of the Raft membership upkeep (acts only while this node leads).
  network::Task<void> upkeep_raft_membership(const UpkeepSources& sources);

  // Wakes every submission waiting on the applied state (called on every Raft status change).
  void notify_applied();

 private:
  explicit ClusterLog(ClusterLogParts parts);
  network::Task<void> wait_applied(std::uint64_t seen,
                                   std::chrono::steady_clock::time_point deadline);

  struct Waiters;
  // Says once, at the default level, that the Raft core halted on its storage, and once that it
  // goes on again.
  void note_halt(const std::optional<consensus::raft::Fatal>& halt);

  ClusterLogParts parts_;
  bool said_halted_ = false;
  std::shared_ptr<Waiters> waiters_;
  std::atomic<bool> seeded_{false};
};

// A member's Raft node id and its description in the Raft membership.
consensus::raft::RaftId raft_node_id(const NodeId& id);
// True for a computer when there are no anchors or its id is one of them.
bool is_raft_candidate(bool computer, const std::set<std::string>& anchors, const NodeId& id);
// Whether a `DeviceInfo.platform` is a computer's (Linux, Windows, macOS).
bool is_computer_platform(std::uint32_t platform);
// The odd number of voters (1, 3 or 5) that `total` voters and caught-up learners allow.
std::size_t voter_target(std::size_t total);

// The apply's services that this component provides: the change check, the audit text and the
// membership token check. Plans and ledger batches are left to their own components.
consensus::state::ApplyServices log_apply_services();

}  // namespace tavrin::service::log
