#pragma once
// The node service: what a data folder that belongs to a cluster becomes while `serve` runs. The
// one shared `NodeService` is built by `start_service` from the parts that the components own
// (keys and membership, the stores, the peer network, the status tables, joining, the cluster
// log, people, the device's own facts, plans); each part keeps its own locks.
// Parts of features that this build does not have are empty slots that say so.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/receipts.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/common/stops.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/consensus/transport/service.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/joining/door.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/discovery.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/anchor/anchor.hpp"
#include "tavrin/service/ask/heads.hpp"
#include "tavrin/service/ask/pool_rings.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/fetch/fetch.hpp"
#include "tavrin/service/gossip/drops.hpp"
#include "tavrin/service/joining/invitations.hpp"
#include "tavrin/service/ledger/ledger_tasks.hpp"
#include "tavrin/service/links/held.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/office/office.hpp"
#include "tavrin/service/people/people.hpp"
#include "tavrin/service/people/phone_path.hpp"
#include "tavrin/service/planner/planning.hpp"
#include "tavrin/service/report/report_task.hpp"
#include "tavrin/service/report/task.hpp"
#include "tavrin/service/rollout/update_rollout.hpp"
#include "tavrin/service/runs/head_run.hpp"
#include "tavrin/service/runs/layer_timing.hpp"
#include "tavrin/service/runs/run_state.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/service/telemetry/publisher.hpp"
#include "tavrin/service/watches/device_watches.hpp"
#include "tavrin/service/watches/remeasure.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::root {

using status::EventChannel;
using status::EventReceiver;
using status::kEventRoom;
using status::Named;
using status::ServiceEvent;
using status::SetOnce;
using status::StatusPart;
namespace event = status::event;

// The device's keys and its membership (membership and device components).
struct IdentityPart {
  network::NodeKey key;                               // key: the node id is its public key
  device::ClusterMembership cluster;                  // cluster
  std::optional<membership::ClusterKey> cluster_key;  // cluster_key: only on the device holding it
  const NodeId& id() const { return key.id(); }
};

// The device's stores.
struct StoresPart {
  std::shared_ptr<device::StateStore> store;  // store
  std::shared_ptr<store::ModelStore> models;  // models
};

// The peer network: relays, members, their addresses, the endpoint and the gossip topic.
struct PeersPart {
  std::vector<network::Relay> relays;                  // relays
  std::shared_ptr<network::MemberSet> members;         // members
  std::shared_ptr<network::AddressBook> lookup;        // lookup
  std::shared_ptr<network::Endpoint> endpoint;         // endpoint
  std::shared_ptr<network::LocalDiscovery> discovery;  // the local discovery, when it runs
  std::shared_ptr<network::GossipSender>
      sender;  // sender: the gossip topic's sending half (none: not subscribed)
  std::array<std::uint8_t, 32> topic{};  // the cluster's gossip topic id
  std::shared_ptr<gossip::GossipDrops> gossip_drops =
      std::make_shared<gossip::GossipDrops>();  // dropped gossip
};

// Invitations and join questions (joining).
using joining::JoinAnswer;
using joining::JoiningPart;

using core::ConsensusHandle;

struct LogPart {
  std::optional<ConsensusHandle> consensus;  // consensus: none without Raft
};

// The door's closing time and its announcement.
struct DoorPart {
  // door_until_ms: 0 = closed; shared with the cluster-state follower, which closes it in time
  std::shared_ptr<std::atomic<std::int64_t>> until_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The device's own facts.
struct DevicePart {
  v1::DeviceInfo unprofiled;  // unprofiled
  DoorPart door;              // door_until_ms
  // handing_away: the budget was lowered below this device's part
  std::atomic<bool> handing_away{false};
  Named<std::string> name{"name"};                    // name
  std::filesystem::path data;                         // data
  Named<std::optional<v1::Budget>> budget{"budget"};  // budget
};

// Plans and model runs.
struct PlansPart {
  explicit PlansPart(boost::asio::any_io_executor executor);
  PlansPart(const PlansPart&) = delete;
  PlansPart& operator=(const PlansPart&) = delete;

  // The plan this device follows, its publication and the watch of it.
  core::PlanBoard board;
  std::optional<v1::PlacementPlan> current_view() const { return board.current(); }
  bool publish_plan(v1::PlacementPlan next) { return board.publish(std::move(next)); }
  WatchReceiver<std::uint64_t> plan_changes() const { return board.changes(); }
  // running, tensors, stages, fault, fetching and the work of the ring sessions
  runs::RunState run;
  // The heads of the pool's rings on an anchor, the routes of their ring links, and their engine.
  ask::PoolHeads pool_heads;
  Named<std::vector<ask::PoolRoute>> pool_routes{"pool routes"};
  ask::PoolEngine pool_engine;
};

class NodeService : public std::enable_shared_from_this<NodeService> {
 public:
  // `consensus`: the cluster log on a computer that runs it; `output`: where the service's lines
  // go.
  NodeService(boost::asio::any_io_executor executor, IdentityPart identity, StoresPart stores,
              PeersPart peers, std::filesystem::path data, v1::DeviceInfo unprofiled,
              std::optional<ConsensusHandle> consensus = std::nullopt,
              core::Output output = core::Output());
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  IdentityPart identity;
  StoresPart stores;
  PeersPart peers;
  EventChannel events;
  StatusPart status;
  status::Announce announce;  // wakes the telemetry publisher to announce this device again
  JoiningPart joining;
  LogPart log;
  DevicePart device;
  PlansPart plans;
  // The concerns that own their state, each built once here with the handles it reads; the
  // start-up runs their tasks and the stop ends them.
  // The key app's queue, the members being removed, the token requests and what a computer told.
  std::shared_ptr<people::People> people;
  std::shared_ptr<ledger::Ledger> ledger;     // the work receipts and the spent tokens
  std::shared_ptr<rollout::Rollout> rollout;  // what the desktop app told of its version and got
  std::shared_ptr<report::Report> report;     // the report to the maker's service
  std::shared_ptr<anchor::Anchor> anchor;     // a public cluster's anchor: owners and admission
  std::shared_ptr<office::Office> office;     // what the office listener announces
  // The models this device holds, counted in the background: none before the start-up made it.
  std::shared_ptr<links::HeldModels> held;
  // The GPUs known now, the description yet to announce and the time of the last measurement.
  std::shared_ptr<watches::Remeasure> remeasure;
  // The GPU layer cap that the GPU-memory watch keeps.
  std::shared_ptr<watches::GpuWatch> gpu_watch;
  std::shared_ptr<planner::Planner> planner;  // the learned layer ratios and the suggestion
  std::shared_ptr<ask::Asking> asking;        // the questions out to each head
  std::shared_ptr<runs::Probing> probing;     // the layer timing's probe and its flag
  // The checked files of the runs' windows, fetched from the members where the store lacks them.
  std::shared_ptr<fetch::Fetch> fetch;
  // The service's own tasks that a request or an event starts (a pull, the timing of a running
  // layer, the engine's cores, a joiner's group, a new member's log entry): shutting down ends
  // them.
  TaskGroup errands;
  // Where the service's lines for the person at the terminal go.
  core::Output output;

  const NodeId& id() const { return identity.id(); }
  bool runs_raft() const { return log.consensus.has_value(); }

  // The handles of the parts, for the functions that take only what they use. The service must
  // be held by a shared pointer: the handles keep it alive.
  core::LogAccess log_access() const;
  core::PlanBoard plan_board() const { return plans.board; }
  core::Peers peer_access() const;
  core::DeviceFacts device_facts() const;
  runs::HeadRun head_run() const;
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
};

// The fields in their declared order with what each holds; secrets show as "held" or "none".
std::string debug_text(const NodeService& service);

// The cluster's name as the members know it now: the agreed state's, else the one this device
// stored when it joined.
std::string cluster_name(const NodeService& service);

using people::is_computer;

struct PageParts;  // page_parts.hpp

// What the caller hands to the start-up.
struct ServiceOptions {
  std::filesystem::path data;
  v1::DeviceInfo device;
  network::SocketAddr listen;
  bool local_discovery = true;
  std::chrono::milliseconds tick{1000};
  report::ReportSettings
      report{};  // the report to the maker's service: its waits and trusted authorities
  std::chrono::milliseconds update_every{60'000};  // the update pass, at most once in this span
  // The device's GPUs, when they are to be found: asked on the blocking pool once the keys and
  // stores have been read, so that a broken key is said at once rather than after a GPU probe of
  // many seconds. What it gives joins `device`'s accelerators.
  std::function<std::vector<v1::Accelerator>()> find_gpus{};
  // Where the servers that the service opens itself (the office API) serve their callers: the
  // HTTP servers' threads. None: the service's own executor.
  boost::asio::any_io_executor http{};
  // Where the service's lines for the person go (the terminal unless a caller gives its own).
  core::Output output{};
  // The device's own page, whose detection route the office API offers and whose pool its chats'
  // knowledge searches run on. None: the office API offers no route of the page.
  std::shared_ptr<const PageParts> page{};
};

// One background task of the service, which can be ended on its own.
class TaskHandle {
 public:
  TaskHandle(std::string name, boost::asio::any_io_executor executor);
  const std::string& name() const { return name_; }
  void spawn(boost::asio::awaitable<void> task);
  // Cancels the task and waits until it has ended.
  boost::asio::awaitable<void> abort();
  bool running() const;

 private:
  std::string name_;
  std::shared_ptr<TaskGroup> group_;
};

// The protocol handlers registered on the router, by protocol, in registration order.
struct RegisteredProtocols {
  std::vector<std::string> alpns;
};

struct StartedService {
  std::vector<std::shared_ptr<TaskHandle>> tasks;
  std::shared_ptr<NodeService> service;
  std::shared_ptr<network::Router> router;
  RegisteredProtocols protocols;
  // The stops of the parts the start-up started (the errands, Raft, the router and endpoint,
  // local discovery, the model store, the watchers of the cluster), the last started first.
  Stops stops;

  // Aborts the tasks, then runs the parts' stops.
  boost::asio::awaitable<void> stop();
};

// Starts the service of a data folder that belongs to a cluster. Runs on the executor that will
// run the endpoint (one thread); `blocking` runs the measurements.
boost::asio::awaitable<Result<StartedService>> start_service(ServiceOptions options,
                                                             boost::asio::any_io_executor blocking);

inline constexpr std::string_view kNoClusterYet =
    "this device belongs to no cluster yet: run tavrin-node create or join";

}  // namespace tavrin::service::root
