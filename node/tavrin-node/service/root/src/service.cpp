// The service start-up: from a data folder that belongs to a cluster to a running node.
#include "tavrin/service/root/service.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <deque>
#include <type_traits>

#include "tavrin/common/time.hpp"
#include "tavrin/consensus/transport/server.hpp"
#include "tavrin/joining/door.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/probe.hpp"
#include "tavrin/service/gossip/signed.hpp"
#include "tavrin/service/joining/join_ops.hpp"
#include "tavrin/service/ledger/settle.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/rollout/serve.hpp"
#include "tavrin/service/root/anchor_parts.hpp"
#include "tavrin/service/root/ask_handler.hpp"
#include "tavrin/service/root/fetch_parts.hpp"
#include "tavrin/service/root/handlers.hpp"
#include "tavrin/service/root/handles.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/protocols.hpp"
#include "tavrin/service/root/readers.hpp"
#include "tavrin/service/root/sources.hpp"
#include "tavrin/service/root/tasks.hpp"
#include "tavrin/service/root/tensor_gate.hpp"
#include "tavrin/service/snapshot/cluster_snapshot.hpp"
#include "tavrin/service/watches/measure.hpp"

namespace tavrin::service::root {
namespace asio = boost::asio;
using watches::disk_read_bytes_per_second;
using watches::KeptProfileAt;
using watches::ProcessorSpeed;
using watches::start_up_processor;
namespace fs = std::filesystem;

// ---- small shared values ----

PlansPart::PlansPart(asio::any_io_executor executor)
    : board(executor), run(executor), pool_heads(executor), pool_engine(executor) {}

core::LogAccess NodeService::log_access() const {
  if (!log.consensus) return core::LogAccess();
  return core::LogAccess(*log.consensus);
}

namespace {

// The peers' and the device's handles, holding `holder` while they are used; with none, they point
// into the service without holding it (for a concern that the service owns and so outlives).
core::Peers peers_held_by(const NodeService& s, const std::shared_ptr<const void>& holder) {
  return core::Peers({s.peers.endpoint, s.peers.members, s.peers.lookup,
                      std::shared_ptr<const std::vector<network::Relay>>(holder, &s.peers.relays),
                      s.peers.sender});
}

core::DeviceFacts device_facts_held_by(const NodeService& s,
                                       const std::shared_ptr<const void>& holder) {
  return core::DeviceFacts(
      {s.id(), s.identity.cluster.cluster_id, s.device.data,
       std::shared_ptr<const Named<std::string>>(holder, &s.device.name),
       std::shared_ptr<const Named<std::optional<v1::Budget>>>(holder, &s.device.budget),
       s.remeasure->found_gpus()});
}

}  // namespace

core::Peers NodeService::peer_access() const { return peers_held_by(*this, shared_from_this()); }

core::DeviceFacts NodeService::device_facts() const {
  return device_facts_held_by(*this, shared_from_this());
}

runs::HeadRun NodeService::head_run() const {
  // The run state is the service's own; the handle holds the service while it is used.
  auto self = std::const_pointer_cast<NodeService>(shared_from_this());
  return runs::HeadRun(std::shared_ptr<runs::RunState>(self, &self->plans.run));
}

namespace {

// A task that ends because it was aborted ended as asked; any other failure is logged.
void log_task_failure(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == asio::error::operation_aborted) return;
    spdlog::warn("{} ended with an error: {}", name, x.what());
  } catch (const std::exception& x) {
    spdlog::warn("{} ended with an error: {}", name, x.what());
  } catch (...) {
    spdlog::warn("{} ended with an error", name);
  }
}

}  // namespace

TaskHandle::TaskHandle(std::string name, asio::any_io_executor executor)
    : name_(std::move(name)),
      group_(std::make_shared<TaskGroup>(std::move(executor), [name = name_](std::exception_ptr e) {
        log_task_failure(name, e);
      })) {}

void TaskHandle::spawn(asio::awaitable<void> task) { group_->spawn(std::move(task)); }

asio::awaitable<void> TaskHandle::abort() { co_await group_->close(); }

bool TaskHandle::running() const { return group_->size() != 0; }

namespace {

// A coroutine of its own, which holds the sender: a lambda's captures could end before the send.
network::Task<void> send_signed(std::shared_ptr<network::GossipSender> sender, Bytes message) {
  // A failed broadcast loses this message, not what the caller kept.
  (void)co_await sender->broadcast(std::move(message));
}

// The entries of the heads in the pool's ring table, read under its lock.
asio::awaitable<std::vector<report::RingEntry>> ring_entries(ask::PoolHeads* heads) {
  std::vector<report::RingEntry> out;
  auto guard = co_await heads->lock.lock();
  for (const auto& [ring, head] : heads->rings) {
    report::RingEntry entry;
    entry.ring = ring;
    entry.plan_version = head->plan_version;
    entry.waiting = static_cast<std::uint32_t>(std::max(head->in_flight.load(), 0));
    entry.answers = head->speed.copy();
    out.push_back(std::move(entry));
  }
  co_return out;
}

// Signs a payload with this device's key at the given time and sends it on the members' topic;
// nothing without a subscribed topic.
ledger::Broadcast signed_broadcast(std::shared_ptr<network::GossipSender> sender,
                                   const network::NodeKey& key) {
  if (!sender) return {};
  return [sender = std::move(sender), key](const v1::GossipPayload& payload, std::int64_t now) {
    return send_signed(sender, gossip::gossip_signed(key, payload, now));
  };
}

}  // namespace

NodeService::NodeService(asio::any_io_executor executor, IdentityPart id, StoresPart st,
                         PeersPart pe, fs::path data, v1::DeviceInfo unprofiled,
                         std::optional<ConsensusHandle> consensus, core::Output lines)
    : identity(std::move(id)),
      stores(std::move(st)),
      peers(std::move(pe)),
      announce(executor),
      plans(executor),
      errands(executor, [](std::exception_ptr e) { log_task_failure("a service task", e); }),
      output(std::move(lines)),
      executor_(executor) {
  device.unprofiled = std::move(unprofiled);
  device.data = std::move(data);
  log.consensus = std::move(consensus);
  remeasure = std::make_shared<watches::Remeasure>(
      watches::RemeasureHandles{.self = identity.id(),
                                .unprofiled = device.unprofiled,
                                .measured_ms = now_unix_ms(),
                                .devices = &status.devices,
                                .announce = announce});
  gpu_watch = std::make_shared<watches::GpuWatch>();
  planner = std::make_shared<planner::Planner>();
  asking = std::make_shared<ask::Asking>();
  probing = std::make_shared<runs::Probing>();
  // The service owns the fetches and outlives them: their handles point into it without holding
  // it.
  fetch = std::make_shared<fetch::Fetch>(fetch::FetchParts{
      .self = identity.id(),
      .board = plans.board,
      .peers = peers_held_by(*this, nullptr),
      .members = std::shared_ptr<const status::StatusPart>(std::shared_ptr<void>(), &status),
      .models = stores.models,
      .fetching = std::shared_ptr<status::Named<std::optional<runs::ModelFetch>>>(
          std::shared_ptr<void>(), &plans.run.fetching),
      .output = output});
  // The service owns the people's concern and outlives it: the device's facts that it is given
  // point into the service without holding it.
  auto raft = people::raft_group(log.consensus ? log.consensus->raft : nullptr);
  people = std::make_shared<people::People>(
      people::PeopleHandles{.log = log_access(),
                            .device = device_facts_held_by(*this, nullptr),
                            .key = identity.key,
                            .token = identity.cluster.token,
                            .peers = peers_held_by(*this, nullptr),
                            .devices = &status.devices,
                            .store = stores.store,
                            .cluster_key = identity.cluster_key,
                            .raft = std::move(raft)});
  ledger = std::make_shared<ledger::Ledger>(ledger::LedgerHandles{
      .key = identity.key,
      .board = plans.board,
      .work = plans.run.work,
      .devices = &status.devices,
      .members = peers.members,
      .broadcast = signed_broadcast(peers.sender, identity.key),
      .log = log.consensus ? ledger::cluster_book_log(log.consensus->cluster_log) : nullptr});
  rollout = std::make_shared<rollout::Rollout>(
      rollout::RolloutHandles{.log = log_access(),
                              .self = identity.id(),
                              .data = device.data,
                              .members = peers.members,
                              .endpoint = peers.endpoint,
                              .devices = &status.devices,
                              // The service owns the people as it owns the rollout.
                              .submit_people =
                                  [concern = people.get()](consensus::state::Change change) {
                                    return concern->submit(std::move(change), false);
                                  },
                              .output = output});
  report = std::make_shared<report::Report>(report::ReportHandles{
      .data = device.data,
      .cluster_key = identity.cluster_key,
      .cluster = identity.cluster.cluster_id,
      .self = identity.id(),
      // The snapshot is not a part of its own yet: it reads the service, which owns the report
      // and so outlives it.
      .snapshot =
          [this] { return snapshot::cluster_snapshot(snapshot_sources(*this), now_unix_ms()); },
      .log = log_access(),
      .rings = [heads = &plans.pool_heads] { return ring_entries(heads); },
      .output = output});
  anchor = std::make_shared<anchor::Anchor>(anchor_handles(*this), anchor_siblings(*this),
                                            load_owners(device.data));
  office = std::make_shared<office::Office>();
}

// ---- the debug form ----

namespace {

template <class T>
std::string count_of(const Named<T>& v) {
  return v.with([](const auto& x) { return fmt::format("{} entries", x.size()); });
}

template <class T>
std::string optional_of(const Named<std::optional<T>>& v) {
  return v.with([](const auto& x) { return x ? std::string("some") : std::string("none"); });
}

}  // namespace

std::string debug_text(const NodeService& s) {
  std::vector<std::pair<std::string_view, std::string>> f;
  f.emplace_back("key", "NodeKey(" + s.id().short_text() + ")");
  f.emplace_back("cluster", fmt::format("{} ({})", s.identity.cluster.cluster_name,
                                        s.identity.cluster.cluster_id.text().substr(0, 10)));
  f.emplace_back("cluster_key", s.identity.cluster_key ? "held" : "none");
  f.emplace_back("store", s.stores.store ? s.stores.store->data_dir().string() : "none");
  f.emplace_back("models", s.stores.models ? "open" : "none");
  std::string relays;
  for (const auto& r : s.peers.relays) relays += (relays.empty() ? "" : ", ") + r.debug();
  f.emplace_back("relays", "[" + relays + "]");
  f.emplace_back("members",
                 fmt::format("{} members", s.peers.members ? s.peers.members->list().size() : 0));
  f.emplace_back("lookup", "AddressBook");
  f.emplace_back("endpoint", s.peers.endpoint
                                 ? network::socket_addr_text(s.peers.endpoint->local_addr())
                                 : "none");
  f.emplace_back("sender", fmt::format("{} (dropped: {})", s.peers.sender ? "subscribed" : "none",
                                       s.peers.gossip_drops->text()));
  f.emplace_back("events", fmt::format("{} receivers", s.events.receiver_count()));
  f.emplace_back("telemetry", count_of(s.status.telemetry));
  f.emplace_back("devices", count_of(s.status.devices));
  f.emplace_back("invitation",
                 s.joining.invitation.with([](const auto& i) { return i ? "open" : "none"; }));
  f.emplace_back("invitation_group", s.joining.invitation_group.copy());
  f.emplace_back("changing", s.log.consensus ? "(in the cluster log)" : "none");
  f.emplace_back("waiting",
                 fmt::format("{} entries", s.people->waiting().count(log::now_unix_ms())));
  f.emplace_back("answers", count_of(s.joining.answers));
  f.emplace_back("announce", "wake-up");
  f.emplace_back("links", count_of(s.status.links));
  f.emplace_back("consensus", s.log.consensus ? "raft" : "none");
  f.emplace_back("told", optional_of(s.people->told()));
  f.emplace_back("admin_view", optional_of(s.people->admin_view()));
  f.emplace_back("requests", "OpenRequests");
  f.emplace_back("unprofiled", s.device.unprofiled.name);
  f.emplace_back("found_gpus", count_of(*s.remeasure->found_gpus()));
  f.emplace_back("measured_ms", std::to_string(s.remeasure->measured_ms()->load()));
  f.emplace_back("door_until_ms", std::to_string(s.device.door.until_ms->load()));
  f.emplace_back("remeasured", optional_of(*s.remeasure->remeasured()));
  f.emplace_back("handing_away", s.device.handing_away.load() ? "true" : "false");
  const std::uint32_t cap = s.gpu_watch->cap()->load();
  f.emplace_back("gpu_cap", cap == UINT32_MAX ? std::string("none") : std::to_string(cap));
  f.emplace_back("app_version", s.rollout->app_version());
  const auto updating = s.rollout->updating();
  f.emplace_back("updating",
                 updating ? fmt::format("{} since {}", updating->version, updating->since_unix_ms)
                          : std::string("none"));
  f.emplace_back("removing", count_of(s.people->removing()));
  f.emplace_back("name", s.device.name.copy());
  f.emplace_back("data", s.device.data.string());
  f.emplace_back("budget", optional_of(s.device.budget));
  f.emplace_back("plan", s.plans.current_view() ? "some" : "none");
  f.emplace_back("public", s.plans.board.is_public() ? "true" : "false");
  f.emplace_back("running", s.plans.run.run_lock.held() ? "starting" : "settled");
  f.emplace_back("tensors", optional_of(s.plans.run.tensors));
  f.emplace_back("pool_heads",
                 s.plans.pool_heads.lock.held() ? "(being changed)" : "(behind its lock)");
  f.emplace_back("pool_routes", count_of(s.plans.pool_routes));
  f.emplace_back("pool_engine",
                 s.plans.pool_engine.lock.held() ? "(being changed)" : "(behind its lock)");
  f.emplace_back("stages", count_of(s.plans.run.stages));
  f.emplace_back("ledger", "WorkAccounting");
  f.emplace_back("receipts", count_of(s.ledger->receipts()));
  f.emplace_back("suggestion", optional_of(*s.planner->suggestion()));
  f.emplace_back("layer_ratios", count_of(*s.planner->layer_ratios()));
  f.emplace_back("asking", count_of(*s.asking->counts()));
  f.emplace_back("spent", count_of(*s.ledger->spent()));
  f.emplace_back("fetching", optional_of(s.plans.run.fetching));
  f.emplace_back("fault", optional_of(s.plans.run.fault));
  f.emplace_back("probe", optional_of(*s.probing->probe()));
  f.emplace_back("probing", s.probing->running()->load() ? "true" : "false");
  f.emplace_back("owners", count_of(s.anchor->owners()));
  // The certificate is public; its fingerprint is what the device announces.
  f.emplace_back("office_certificate", s.office->fingerprint().empty() ? "none" : "announced");
  f.emplace_back("held", s.held ? "cache" : "none");
  std::string out = "NodeService {\n";
  for (const auto& [name, value] : f) out += fmt::format("  {}: {},\n", name, value);
  return out + "}";
}

// ---- the start-up ----

namespace {

// The door's view of the service: its time, the cluster key, and tickets that replace the
// current invitation (so that the join handler takes the knocker in).
class ServiceDoor : public tavrin::joining::DoorService {
 public:
  explicit ServiceDoor(std::weak_ptr<NodeService> service) : service_(std::move(service)) {}
  std::int64_t door_open_until() const override {
    auto s = service_.lock();
    if (!s) return 0;
    const auto until = s->device.door.until_ms->load();
    return now_unix_ms() < until ? until : 0;
  }
  bool holds_cluster_key() const override {
    auto s = service_.lock();
    return s && s->identity.cluster_key.has_value();
  }
  Result<membership::Ticket> create_ticket(std::chrono::milliseconds lifetime,
                                           const NodeId& knocker) override {
    auto s = service_.lock();
    if (!s) return fail(ErrorKind::Unavailable, "the service is stopping");
    return joining::create_door_ticket(joining_parts(s), lifetime, knocker);
  }

 private:
  std::weak_ptr<NodeService> service_;
};

// A measurement run on the blocking pool; the start-up comes back to its own executor after.
// (A function and its argument, not a lambda: g++ 12 destroys temporaries of awaited expressions
// twice.)
template <class Result, class Arg>
asio::awaitable<Result> on_pool(asio::any_io_executor pool, Result (*measure)(Arg),
                                std::decay_t<Arg> arg) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  Result result = measure(arg);
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return result;
}

// The start-up's GPU listing; one that throws finds none, as a driver that fails would.
std::vector<v1::Accelerator> find_gpus_with(
    const std::function<std::vector<v1::Accelerator>()>* find) {
  try {
    return (*find)();
  } catch (const std::exception&) {
    return {};
  }
}

// The cluster log side over the running Raft node (built outside the start-up's coroutine).
std::shared_ptr<tavrin::service::log::ClusterLog> make_cluster_log(
    std::shared_ptr<consensus::transport::RaftInstance> raft,
    consensus::store::OpenedRaftStore& store, const network::NodeKey& key,
    const device::ClusterMembership& membership, bool holds_cluster_key,
    const device::StateStore& state_store, const core::Output& output) {
  return tavrin::service::log::ClusterLog::make(tavrin::service::log::ClusterLogParts{
      .raft = std::move(raft),
      .agreed = store.store.subscribe(),
      .node_key = consensus::state::SigningKey::from_seed(key.seed()),
      .cluster_id = membership.cluster_id,
      .holds_cluster_key = holds_cluster_key,
      .cluster_name = membership.cluster_name,
      .state_store = state_store,
      .to_errors = [output](std::string_view line) { output.to_errors(line); },
  });
}

// One log line when this node's Raft role, leader or voters change, and one when the applied
// cluster state moves on (its count of changes, name and members).
void log_raft_changes(consensus::transport::RaftInstance& raft,
                      const std::shared_ptr<consensus::store::OpenedRaftStore>& store) {
  struct Seen {
    consensus::raft::Role role = consensus::raft::Role::Halted;
    std::optional<consensus::raft::RaftId> leader;
    std::size_t voters = 0;
    bool first = true;
  };
  auto seen = std::make_shared<Seen>();
  const auto initial = store->store.current_machine().agreed;
  spdlog::info("cluster state: {} changes, name \"{}\", {} members", initial.changes, initial.name,
               initial.members.size());
  std::weak_ptr<consensus::store::OpenedRaftStore> weak = store;
  raft.on_change([seen, weak](const consensus::raft::Status& s) {
    const auto voters = s.membership.membership.voters().size();
    if (seen->first || s.role != seen->role || s.leader != seen->leader || voters != seen->voters) {
      seen->first = false;
      seen->role = s.role;
      seen->leader = s.leader;
      seen->voters = voters;
      spdlog::info("raft: {} (term {}, leader {}, {} voters)", consensus::raft::role_name(s.role),
                   s.vote.term(), s.leader ? std::to_string(*s.leader) : std::string("none"),
                   voters);
    }
    auto st = weak.lock();
    if (!st || !st->feed.agreed.has_changed()) return;
    auto agreed = st->feed.agreed.take();
    spdlog::info("cluster state: {} changes, name \"{}\", {} members", agreed->changes,
                 agreed->name, agreed->members.size());
  });
}

// A stranger is asked about only once the service runs, and only where a feature lets givers in.
network::AdmitStranger admit_through(const ServiceSlot& slot) {
  return [slot](const NodeId& id) -> network::Task<bool> {
    auto service = slot->get().lock();
    if (!service) co_return false;
    co_return co_await service->anchor->admit_giver(id);
  };
}

// The start-up's steps; each part started defers its stop on `stops` right after it started.
asio::awaitable<Result<StartedService>> start_parts(ServiceOptions options,
                                                    asio::any_io_executor blocking, Stops& stops) {
  auto executor = co_await asio::this_coro::executor;
  const fs::path data = options.data;
  // The service's slot, filled once it runs. Watchers of the cluster end last, once every part
  // has stopped and nothing is left to tell them.
  auto slot = std::make_shared<SetOnce<std::weak_ptr<NodeService>>>();
  stops.defer([slot] {
    if (auto service = slot->get().lock()) service->events.close();
  });

  // 1-2. The state store and the membership.
  auto store = device::open_state_store(data);
  if (!store) co_return std::unexpected(store.error());
  auto membership = device::read_membership(*store);
  if (!membership) co_return std::unexpected(membership.error());
  if (!*membership) co_return fail(ErrorKind::NotFound, std::string(kNoClusterYet));
  // 3. The cluster key, on the device that holds it.
  auto cluster_key = read_cluster_key(data);
  if (!cluster_key) co_return std::unexpected(cluster_key.error());
  // 4. The node key.
  auto key = network::load_or_create_node_key(data / "node.key");
  if (!key) co_return std::unexpected(key.error());
  const NodeId self = key->id();
  // 5. The members.
  auto members = device::load_members(*store);
  if (!members) co_return std::unexpected(members.error());
  auto member_set = member_set_of_members(*members);
  // 6. The relays.
  auto stored = stored_relays(*store);
  if (!stored) co_return std::unexpected(stored.error());
  std::vector<network::Relay> relays = std::move(*stored);
  // 7. The address book of the other members.
  auto book = std::make_shared<network::AddressBook>();
  for (const auto& m : *members) {
    NodeId id{m.id};
    if (id == self) continue;
    book->set(member_node_addr(id, m.direct_addresses, m.device.relay_url, relays));
  }
  // 8. The model store.
  auto opened_models = models::open_model_store(data);
  if (!opened_models) co_return std::unexpected(opened_models.error());
  auto models = std::make_shared<store::ModelStore>(std::move(*opened_models));
  stops.defer([models] { store::close_model_store(*models); });
  // 9. The budget.
  auto budget = read_budget(data);
  // The GPUs, found now that nothing before can refuse the start.
  if (options.find_gpus) {
    auto gpus = co_await on_pool(blocking, &find_gpus_with, &options.find_gpus);
    for (auto& g : gpus)
      if (g.backend != v1::BACKEND_CPU) options.device.accelerators.push_back(std::move(g));
  }
  // 10. Two copies of the description: one kept as given, one made the advertised one.
  v1::DeviceInfo advertised = options.device;
  // 11. The processor, on the threads the device offers: the profile kept from an earlier start on
  // the same processor, else a new measurement.
  const KeptProfileAt profile_at{data, advertised.cpu_model,
                                 offered_cores(budget, advertised.cpu_cores)};
  const ProcessorSpeed speed = co_await on_pool(blocking, &start_up_processor, profile_at);
  // 12. The disk that holds the data folder.
  const double disk = co_await on_pool(blocking, &disk_read_bytes_per_second, data);
  advertised.measured_disk_read_mbps = static_cast<float>(disk / 1e6);
  // 13. What the device offers, against the local time.
  const std::tm local = local_time(std::time(nullptr));
  auto accelerators = offered_gpus(advertised.accelerators, budget, local, 0);
  v1::Accelerator cpu;
  cpu.backend = static_cast<decltype(cpu.backend)>(1);
  cpu.name = advertised.cpu_model;
  cpu.memory_bytes = memory_offered_at(budget, advertised.memory_total_bytes, local);
  cpu.measured_fp16_tflops = static_cast<float>(speed.flops / 1e12);
  cpu.measured_bandwidth_gbps = static_cast<float>(speed.bytes_per_second / 1e9);
  accelerators.push_back(std::move(cpu));
  advertised.accelerators = std::move(accelerators);
  // 14. Local discovery, when asked for; its failure only leaves it off.
  std::shared_ptr<network::LocalDiscovery> discovery;
  if (options.local_discovery) {
    auto d = discovery_config(executor, *key);
    if (d)
      discovery = *d;
    else
      spdlog::info("{}", d.error().message);
  }
  if (discovery) stops.defer([discovery] { discovery->close(); });
  // 15. The endpoint, and the protocol router over it, whose shutdown closes the endpoint.
  auto endpoint = co_await network::bind_endpoint(*key, book, discovery, relays, options.listen);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto router = std::make_shared<network::Router>(*endpoint);
  stops.defer_awaited([router] { return router->shutdown(); });
  // The members' connections (their questions, ring links and log traffic) pass the endpoint's
  // limits for strangers.
  (*endpoint)->set_own_peers(
      [members = member_set](const NodeId& id) { return members->contains(id); });
  // 16. The gossip layer on the endpoint, with its default settings.
  auto gossip_layer = network::Gossip::create(*endpoint);
  const auto topic = gossip_topic_id((*membership)->cluster_id);
  // 17. Raft, on computers.
  std::optional<ConsensusHandle> consensus;
  const bool computer = is_computer(static_cast<std::uint32_t>(options.device.platform));
  if (computer) {
    auto apply_services = tavrin::service::log::log_apply_services();
    ledger::add_ledger_services(apply_services);
    auto opened =
        consensus::store::open_raft_store(data / consensus::store::kRaftStoreFileName,
                                          (*membership)->cluster_id, std::move(apply_services));
    if (!opened) co_return std::unexpected(opened.error());
    auto raft_store = std::make_shared<consensus::store::OpenedRaftStore>(std::move(*opened));
    auto transport = std::make_shared<consensus::transport::RaftTransport>(*endpoint);
    consensus::raft::Config config;  // "tavrin", elections 1.5-3 s, heartbeats every 300 ms
    auto raft = consensus::transport::RaftInstance::start(transport, config, raft_store->store,
                                                          raft_store->store);
    if (!raft) co_return std::unexpected(raft.error());
    // Raft stops before the endpoint goes (at most 2 seconds).
    stops.defer([raft = *raft] { raft->stop(); });
    consensus::transport::follow_route_members(**raft);
    auto cluster_log = make_cluster_log(*raft, *raft_store, *key, **membership,
                                        cluster_key->has_value(), *store, options.output);
    std::weak_ptr<tavrin::service::log::ClusterLog> weak_log = cluster_log;
    (*raft)->on_change([weak_log](const consensus::raft::Status&) {
      if (auto l = weak_log.lock()) l->notify_applied();
    });
    log_raft_changes(**raft, raft_store);
    consensus = ConsensusHandle{*raft, raft_store, cluster_log};
  }
  // 18. The protocol handlers, in order, then the router.
  auto members_only = [admit = admit_through(slot)](
                          std::shared_ptr<network::ProtocolHandler> inner,
                          const std::shared_ptr<network::MemberSet>& set) {
    return std::make_shared<network::MembersOnly>(std::move(inner), set, admit);
  };
  auto door = std::make_shared<tavrin::joining::DoorHandler>();
  RegisteredProtocols protocols;
  auto add = [&](std::string_view alpn, std::shared_ptr<network::ProtocolHandler> handler) {
    router->add(std::string(alpn), std::move(handler));
    protocols.alpns.emplace_back(alpn);
  };
  add(network::kAlpnGossip, members_only(gossip_layer, member_set));
  add(network::kAlpnJoin, std::make_shared<JoinHandler>(slot));
  add(network::kAlpnDoor, door);
  add(kAlpnBlobs, members_only(std::make_shared<BlobsHandler>(slot), member_set));
  add(network::kAlpnProbe, members_only(std::make_shared<network::ProbeHandler>(), member_set));
  add(network::kAlpnUpdate,
      members_only(std::make_shared<rollout::UpdateHandler>(data), member_set));
  add(network::kAlpnTensor, members_only(std::make_shared<TensorHandler>(slot), member_set));
  add(network::kAlpnAsk, members_only(std::make_shared<AskHandler>(slot), member_set));
  if (consensus) {
    auto raft_store = consensus->store;
    auto raft_handler = std::make_shared<consensus::transport::RaftHandler>(
        consensus->raft, member_set, [raft_store](const NodeId& id) {
          return raft_store->store.current_machine().agreed.members.contains(id.text());
        });
    add(network::kAlpnRaft, members_only(raft_handler, member_set));
    people::PeopleSource people = [slot]() -> std::optional<people::PeopleParts> {
      auto service = slot->get().lock();
      if (!service) return std::nullopt;
      return people_parts(service);
    };
    add(network::kAlpnPerson,
        members_only(std::make_shared<people::PersonHandler>(
                         consensus->store, (*membership)->cluster_id, std::move(people)),
                     member_set));
  }
  router->spawn();
  // 19. The cluster's gossip topic, with every other member as a first peer; no neighbour is
  // awaited.
  auto first_peers = member_set->list();
  std::erase(first_peers, self);
  auto subscription = gossip_layer->subscribe(topic, std::move(first_peers));
  if (!subscription) co_return std::unexpected(subscription.error());
  // 20. The service, and the slots filled with it.
  IdentityPart identity{*key, std::move(**membership), std::move(*cluster_key)};
  StoresPart stores{std::make_shared<device::StateStore>(std::move(*store)), std::move(models)};
  PeersPart peers;
  peers.relays = std::move(relays);
  peers.members = member_set;
  peers.lookup = book;
  peers.endpoint = *endpoint;
  peers.discovery = discovery;
  peers.topic = topic;
  peers.sender = subscription->sender;
  auto service = std::make_shared<NodeService>(executor, std::move(identity), std::move(stores),
                                               std::move(peers), data, options.device,
                                               std::move(consensus), options.output);
  // The errands end first of the parts, after the tasks that hand them out.
  stops.defer_awaited([service] { return service->errands.close(); });
  service->device.budget.set(budget);
  // The GPUs detected at start with their memory as found: what a later budget offers a share of.
  std::vector<v1::Accelerator> found;
  for (const auto& a : options.device.accelerators)
    if (a.backend != v1::BACKEND_CPU) found.push_back(a);
  service->remeasure->found_gpus()->set(std::move(found));
  service->held = std::make_shared<links::HeldModels>(blocking, service->stores.models);
  slot->fill(service);
  door->fill(std::make_shared<ServiceDoor>(service));
  // 21. The advertised description: the stored own name unless it is empty or "localhost".
  for (const auto& m : *members) {
    if (NodeId{m.id} != self) continue;
    if (!m.device.name.empty() && m.device.name != "localhost") advertised.name = m.device.name;
  }
  advertised.id = v1::NodeId{};
  advertised.id->ed25519_public_key = node_id_bytes(self);
  service->device.name.set(advertised.name);
  // 22. The background tasks.
  std::map<NodeId, std::uint32_t> stored_platforms;
  for (const auto& m : *members)
    stored_platforms[NodeId{m.id}] = static_cast<std::uint32_t>(m.device.platform);
  auto tasks = spawn_background_tasks(BackgroundInputs{
      service, advertised, options.tick, discovery, stored_platforms, subscription->receiver,
      blocking, options.report, options.update_every, options.http, options.page});
  // 23.
  co_return StartedService{std::move(tasks), std::move(service), std::move(router),
                           std::move(protocols), Stops()};
}

}  // namespace

asio::awaitable<Result<StartedService>> start_service(ServiceOptions options,
                                                      asio::any_io_executor blocking) {
  // A start that fails or throws part way stops what it had started, the last part first.
  Stops stops;
  auto started = co_await run_then_stop(stops, start_parts(std::move(options), blocking, stops),
                                        [](const Result<StartedService>& r) { return !r; });
  if (started) started->stops = std::move(stops);
  co_return started;
}

asio::awaitable<void> StartedService::stop() {
  // The tasks in the order they started (the serve body adds its own after the start-up's), then
  // the parts.
  for (auto& task : tasks) co_await task->abort();
  co_await stops.run();
}

std::string cluster_name(const NodeService& service) {
  if (service.runs_raft()) {
    auto name = service.log.consensus->agreed().name;
    if (!name.empty()) return name;
  }
  return service.identity.cluster.cluster_name;
}

}  // namespace tavrin::service::root
