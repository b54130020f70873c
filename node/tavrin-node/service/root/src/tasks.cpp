// The background task set.
#include "tavrin/service/root/tasks.hpp"

#include <spdlog/spdlog.h>

#include "tavrin/api/model_router.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/device/description.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/gossip/receiver.hpp"
#include "tavrin/service/joining/door.hpp"
#include "tavrin/service/links/links.hpp"
#include "tavrin/service/log/follower.hpp"
#include "tavrin/service/office/listener.hpp"
#include "tavrin/service/page/account/home_relay.hpp"
#include "tavrin/service/people/admin_view_follower.hpp"
#include "tavrin/service/people/recovery_ops.hpp"
#include "tavrin/service/planner/ring_planner.hpp"
#include "tavrin/service/report/report_task.hpp"
#include "tavrin/service/rollout/news.hpp"
#include "tavrin/service/root/device_watch_parts.hpp"
#include "tavrin/service/root/follower.hpp"
#include "tavrin/service/root/gossip_parts.hpp"
#include "tavrin/service/root/handles.hpp"
#include "tavrin/service/root/joining_parts.hpp"
#include "tavrin/service/root/layer_timing_parts.hpp"
#include "tavrin/service/root/planning_parts.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/remeasure.hpp"
#include "tavrin/service/root/state_follower_parts.hpp"
#include "tavrin/service/root/update_parts.hpp"
#include "tavrin/service/telemetry/publisher.hpp"

namespace tavrin::service::root {
namespace asio = boost::asio;

// Picks the background tasks this node needs, starts a handle for each and runs the coroutine that
// belongs to each name. spawn_background_tasks takes the names from background_task_names and
// gives each task its own copy of the inputs; run_background_task then compares the name, branch
// by branch, and awaits the matching loop. The helpers in between turn the service into the parts,
// hooks and sources those loops take. Many branches swap their strong service pointer for a weak
// one before the loop starts. A name listed without a branch ends in not_built_task.
std::vector<std::string_view> background_task_names(bool discovery, bool raft) {
  std::vector<std::string_view> names{kGossipReceiverTask, kTelemetryTask, kLinkMeasurementTask,
                                      kPlanFollowerTask,   kReceiptsTask,  kSpentTokensTask,
                                      kReportTask,         kRemeasureTask, kGpuRedetectionTask,
                                      kHomeRelayTask,      kOfficeApiTask};
  // With neither discovery nor Raft the list has 13 names: the 11 above, the GPU memory watch and
  // the admin view follower. With both it has 19: 11, discovery, the memory watch and the six Raft
  // tasks.
  if (discovery) names.push_back(kDiscoveryJoinTask);
  names.push_back(kGpuMemoryWatchTask);
  if (!raft) {
    names.push_back(kAdminViewFollower);
  } else {
    for (auto n : {kPlanApplicationTask, kFollowClusterState, kDeviceWatchTask, kLedgerBatchesTask,
                   kReplannerTask, kPlannerTask})
      names.push_back(n);
  }
  return names;
}

namespace {

// A task whose feature this build does not have: it ends at once.
asio::awaitable<void> not_built_task(std::string_view name) {
  spdlog::debug("{} is not built in this node", name);
  co_return;
}

// The office listener on this device's replicated state; a device without Raft has none.
asio::awaitable<void> office_listener_task(std::weak_ptr<NodeService> weak,
                                           asio::any_io_executor http,
                                           asio::any_io_executor blocking,
                                           std::shared_ptr<const PageParts> page) {
  office::OfficeListenerInputs in;
  in.servers = std::move(http);
  {
    // The strong pointer lives in this inner scope only, so it is released before the listener is
    // awaited below; what the listener needs is copied into `in`.
    auto service = weak.lock();
    if (!service || !service->log.consensus) co_return;
    in.data = service->device.data;
    in.node_hex = service->id().text();
    // Shared because `agreed` and `next_change` must work on one subscription: the change that one
    // waits for is the state the other reads.
    auto receiver = std::make_shared<consensus::store::AgreedReceiver>(
        service->log.consensus->store->store.subscribe());
    in.agreed = [receiver] { return receiver->latest(); };
    in.next_change = [receiver, weak]() -> asio::awaitable<bool> {
      // The 100 ms given to each wait brings the loop back to test whether the service still
      // exists, even when the agreed state stays the same. False tells the listener that no
      // further change will come from this service.
      while (!receiver->has_changed()) {
        co_await log::agreed_change_or(*receiver, std::chrono::milliseconds(100));
        if (weak.expired()) co_return false;
      }
      // Takes the change that ended the loop, so that the next call waits for a newer one.
      receiver->take();
      co_return true;
    };
    // Three outcomes: an empty router once the service has gone, the model routes without a job
    // runner when there is no page, and with a page the same routes with its runner plus the
    // office detection route.
    in.model_routes = [weak, blocking, page] {
      auto held = weak.lock();
      if (!held) return api::Router{};
      if (!page) return api::model_api_router(node_api_ports(held, nullptr, blocking));
      api::Router routes =
          api::model_api_router(node_api_ports(held, nullptr, blocking, page->jobs->runner()));
      routes.merge(office_detect_route(held->device.data, *page));
      return routes;
    };
    in.set_fingerprint = [office = service->office](std::string fingerprint) {
      office->set_fingerprint(std::move(fingerprint));
    };
    in.print = [output = service->output](std::string_view line) { output.to_errors(line); };
  }
  co_await office::run_office_listener(std::move(in));
}

// What one attempt of the home relay reads and does through the service, while it lives.
std::function<std::optional<page::account::HomeRelayParts>()> home_relay_source(
    std::weak_ptr<NodeService> weak) {
  // Each call builds the parts afresh, so the centre settings are read from the environment again
  // for each attempt. An empty result means the service has gone.
  return [weak]() -> std::optional<page::account::HomeRelayParts> {
    auto service = weak.lock();
    if (!service) return std::nullopt;
    page::account::HomeRelayParts parts;
    parts.data = service->device.data;
    parts.centre = page::account::CentreSettings::from_environment();
    parts.raft = service->runs_raft();
    // No agreed state gives the same answer as an agreed state without a policy: false.
    parts.has_token_policy = [log = service->log_access()] {
      auto agreed = log.agreed();
      return agreed && agreed->policy.has_value();
    };
    // A missing store is reported as an error, so the caller can tell it from a store whose relay
    // list is empty.
    parts.read_relays = [store = service->stores.store]() -> Result<std::vector<std::string>> {
      if (!store) return fail("no state store");
      return device::read_relays(*store);
    };
    // Held weakly, so these parts do not keep the people part alive; after it has gone the answer
    // is an error, not "not an admin".
    parts.authorize = [concern = std::weak_ptr<people::People>(service->people)]() -> Result<bool> {
      auto held = concern.lock();
      if (!held) return fail("the service stopped");
      return held->is_admin();
    };
    // The change carries a list with this one relay in it.
    parts.set_relay = [log = service->log_access()](std::string relay) {
      return log.submit_change(consensus::state::change::SetRelays{{std::move(relay)}});
    };
    parts.print = [output = service->output](std::string_view line) { output.to_errors(line); };
    return parts;
  };
}

}  // namespace

// The coroutine's frame keeps the view, not its characters, so `name` must point at storage that
// outlives the task. `inputs` is taken by value and lives in the frame.
asio::awaitable<void> run_background_task(std::string_view name, BackgroundInputs inputs);

std::vector<std::shared_ptr<TaskHandle>> spawn_background_tasks(BackgroundInputs inputs) {
  std::vector<std::shared_ptr<TaskHandle>> handles;
  const auto executor = inputs.service->executor();
  for (auto name :
       background_task_names(inputs.discovery != nullptr, inputs.service->runs_raft())) {
    auto handle = std::make_shared<TaskHandle>(std::string(name), executor);
    // `inputs` is copied for each task. A branch that resets `inputs.service` or moves a member
    // out therefore changes its own copy and leaves the other tasks' inputs whole.
    handle->spawn(run_background_task(name, inputs));
    handles.push_back(std::move(handle));
  }
  return handles;
}

// Runs among the service's errands, so it has no TaskHandle and is not in the list that
// spawn_background_tasks returns.
void spawn_invitation_group(std::shared_ptr<NodeService> service, std::string group,
                            const NodeId& device) {
  auto& errands = service->errands;
  errands.spawn(
      joining::assign_invitation_group(std::move(group), group_placement_source(service), device));
}

namespace {

asio::awaitable<void> update_rollout_pass(std::weak_ptr<rollout::Rollout> weak,
                                          std::shared_ptr<TaskGroup> fetches) {
  // `held` stays in this frame until the pass is finished, so the rollout cannot be destroyed in
  // the middle of it. If the rollout has already gone, the pass does nothing.
  auto held = weak.lock();
  if (!held) co_return;
  auto pass = held->follow(*fetches);
  co_await std::move(pass);
}

// The cluster-state follower of a computer, over the cluster log and the service's parts.
asio::awaitable<void> cluster_state_follower(std::shared_ptr<NodeService> service,
                                             std::map<NodeId, std::uint32_t> stored_platforms,
                                             std::chrono::milliseconds update_every) {
  if (!service->log.consensus) co_return;
  std::weak_ptr<NodeService> weak = service;
  tavrin::service::log::FollowerHooks hooks;
  // Starts from the stored platforms and lets the live device table overrule them. With {A: 1}
  // stored and {A: 2, B: 1} live, the result is {A: 2, B: 1}; once the service has gone, the
  // stored map alone is returned.
  hooks.upkeep.platforms = [weak, stored_platforms] {
    auto platforms = stored_platforms;
    if (auto s = weak.lock())
      s->status.devices.with([&](const auto& devices) {
        for (const auto& [id, d] : devices) platforms[id] = static_cast<std::uint32_t>(d.platform);
      });
    return platforms;
  };
  // When the people part has gone, the set is empty, as if no member were being removed.
  hooks.upkeep.removing = [concern = std::weak_ptr<const people::People>(service->people)] {
    auto held = concern.lock();
    return held ? held->removing().copy() : std::set<NodeId>{};
  };
  hooks.upkeep.members = service->peers.members;
  hooks.door_until_ms = service->device.door.until_ms;
  // Works on the live door and discovery objects, and does nothing once the service has gone.
  hooks.close_door = [weak] {
    if (auto s = weak.lock())
      joining::close_door(*s->device.door.until_ms, s->peers.discovery.get());
  };
  // The recovery and news hooks below use this copy, so it is made before the last line moves it
  // into the follower.
  auto log = service->log.consensus->cluster_log;
  hooks.recovery = [parts = people::RecoveryParts{service->device.data, service->id(),
                                                  service->identity.cluster_key,
                                                  people::recovery_log(log), service->output}]() {
    return people::take_admin_by_recovery_file(parts);
  };
  // The update pass holds the rollout only while it runs; the downloads it starts end with the
  // follower.
  auto fetches = std::make_shared<TaskGroup>(service->executor());
  hooks.update_pass = [rollout = std::weak_ptr<rollout::Rollout>(service->rollout), fetches] {
    return update_rollout_pass(rollout, fetches);
  };
  // One UpdateNews is shared by all calls of the hook, so what it remembers lasts from one look to
  // the next; the agreed update itself is read again at each call.
  hooks.update_news = [news = std::make_shared<rollout::UpdateNews>(), data = service->device.data,
                       log] {
    return news->arrived(rollout::look_for_update(data, log->agreed()->update));
  };
  hooks.update_every = update_every;
  // Must stay after the last hook that reads through `service`, since the pointer is null from
  // here on.
  service.reset();  // the follower holds the log, not the whole service
  co_await tavrin::service::log::follow_cluster_state(std::move(log), std::move(hooks));
}

// What link measurement and the local sightings work on; they hold the service's tables, not the
// whole service, and end once it is gone.
links::LinkParts link_parts(const BackgroundInputs& inputs) {
  const auto& service = inputs.service;
  std::weak_ptr<NodeService> weak = service;
  links::LinkParts parts;
  parts.self = service->id();
  parts.views = std::shared_ptr<StatusPart>(service, &service->status);
  parts.members = service->peers.members;
  parts.endpoint = service->peers.endpoint;
  // Looked up at each call, so a sender that is set or replaced after the task began is found. The
  // result is null when there is no sender or no service.
  parts.sender = [weak]() -> std::shared_ptr<network::GossipSender> {
    auto s = weak.lock();
    return s ? s->peers.sender : nullptr;
  };
  parts.store = service->stores.store;
  parts.discovery = inputs.discovery;
  parts.interval = inputs.tick;
  return parts;
}

// Signs a payload with this node's key and broadcasts it on the members' topic; nothing without
// a subscribed topic.
asio::awaitable<void> publish_signed(std::shared_ptr<network::GossipSender> sender,
                                     network::NodeKey key, v1::GossipPayload payload) {
  if (sender) co_await gossip::broadcast_gossip(*sender, key, payload);
}

// What the telemetry publisher reads of the service.
telemetry::TelemetryParts telemetry_parts(const std::shared_ptr<NodeService>& s) {
  telemetry::TelemetryParts parts{.id = s->id(),
                                  .data = s->device.data,
                                  .status = s->status,
                                  .announce = s->announce,
                                  .events = s->events,
                                  .budget = s->device.budget,
                                  .found_gpus = *s->remeasure->found_gpus(),
                                  .remeasured = *s->remeasure->remeasured(),
                                  .handing_away = s->device.handing_away,
                                  .owner = s};
  // The callbacks below that capture this plain pointer must not be copied out of the parts and
  // kept longer than `owner`.
  NodeService* service = s.get();  // alive while `owner` is held
  parts.addresses = [service] {
    // Direct addresses need an endpoint; the relays are listed even without one.
    telemetry::EndpointAddresses out;
    if (service->peers.endpoint) out.direct = service->peers.endpoint->direct_addresses();
    for (const auto& relay : service->peers.relays) out.relays.push_back(relay.url);
    return out;
  };
  parts.publish = [service](v1::GossipPayload payload) {
    return publish_signed(service->peers.sender, service->identity.key, std::move(payload));
  };
  // A service without a holder of models reports an empty list.
  parts.held = [held = s->held]() -> std::vector<v1::HeldModel> {
    return held ? held->held_models() : std::vector<v1::HeldModel>();
  };
  parts.app_version = [rollout = s->rollout] { return rollout->app_version(); };
  parts.updating = [rollout = s->rollout] { return rollout->updating(); };
  parts.office_certificate = [office = s->office] { return office->fingerprint(); };
  parts.stages = [service] { return service->plans.run.stages.copy(); };
  // Fault and probe are two separate copies, so they may come from slightly different moments.
  parts.progress = [service] {
    telemetry::PlanProgress progress;
    progress.fault = service->plans.run.fault.copy();
    progress.probe = service->probing->probe()->copy();
    return progress;
  };
  return parts;
}

// The re-measurement and the GPU re-detection over the process's engine choice; a re-measurement
// times a layer of the running model again.
watches::RemeasureSetup remeasure_setup(const BackgroundInputs& inputs) {
  watches::RemeasureSetup setup;
  setup.blocking = inputs.blocking;
  setup.gpu_build_chosen = [] { return engine_host::engine_choice_is_gpu(); };
  // The choice is made again (a processor choice lasts 600 seconds, so a driver installed since
  // is found); only the GPU build lists GPUs.
  setup.find_gpus = []() -> std::optional<std::vector<v1::Accelerator>> {
    const auto probes = device::engine_probes(device::ProbeUse::Serve);
    const auto engine = engine_host::engine_executable_path(probes.choose_build);
    if (!engine_host::engine_choice_is_gpu()) return std::nullopt;
    return device::to_accelerators(
        device::probe_accelerators(engine, probes.list_gpus, probes.gpu_memory_in_use));
  };
  std::weak_ptr<NodeService> weak = inputs.service;
  // The timing runs among the service's errands, so it needs a live service; once that has gone,
  // the request is dropped.
  setup.start_probe = [weak, blocking = inputs.blocking](const v1::PlacementPlan& plan) {
    if (auto s = weak.lock()) runs::start_layer_timing(s->errands, layer_timing(s), plan, blocking);
  };
  return setup;
}

}  // namespace

asio::awaitable<void> run_background_task(std::string_view name, BackgroundInputs inputs) {
  if (name == kGossipReceiverTask) {
    // Without a gossip subscription the task ends at once.
    if (inputs.gossip)
      co_await gossip::run_gossip_receiver(gossip_parts(inputs.service), inputs.gossip);
    co_return;
  }
  if (name == kLinkMeasurementTask || name == kDiscoveryJoinTask) {
    // The parts must be built before the reset, because link_parts reads through `inputs.service`.
    auto parts = link_parts(inputs);
    inputs.service.reset();
    if (name == kLinkMeasurementTask)
      co_await links::run_link_supervisor(std::move(parts));
    else
      co_await links::run_local_sightings(std::move(parts));
    co_return;
  }
  if (name == kTelemetryTask) {
    co_await telemetry::run_telemetry_publisher(telemetry_parts(inputs.service), inputs.device,
                                                inputs.tick);
    co_return;
  }
  if (name == kPlanFollowerTask) {
    auto following = runs::follow_plans(plan_follower(inputs.service), inputs.blocking);
    co_await std::move(following);
    co_return;
  }
  if (name == kGpuMemoryWatchTask) {
    watches::GpuWatchSetup setup;
    setup.blocking = inputs.blocking;
    co_await watches::watch_gpu_memory(gpu_watch_parts(inputs.service), std::move(setup));
    co_return;
  }
  if (name == kFollowClusterState) {
    co_await cluster_state_follower(inputs.service, inputs.stored_platforms, inputs.update_every);
    co_return;
  }
  if (name == kPlanApplicationTask) {
    // The applied state's follower: it holds the service only during a pass.
    std::weak_ptr<NodeService> weak = inputs.service;
    inputs.service.reset();
    co_await log::follow_applied_state(state_follower_source(std::move(weak)));
    co_return;
  }
  if (name == kDeviceWatchTask) {
    // The watch holds the service only while it runs its checks.
    std::weak_ptr<NodeService> weak = inputs.service;
    inputs.service.reset();
    co_await watches::device_watch_task(device_watch_source(std::move(weak)));
    co_return;
  }
  if (name == kRemeasureTask || name == kGpuRedetectionTask) {
    // Both tasks take the same kind of setup, but each builds its own; what they have in common is
    // reached through the service's parts.
    auto setup = remeasure_setup(inputs);
    if (name == kRemeasureTask)
      co_await watches::remeasure_task(remeasure_parts(inputs.service), std::move(setup));
    else
      co_await watches::gpu_redetection_task(remeasure_parts(inputs.service), std::move(setup));
    co_return;
  }
  if (name == kAdminViewFollower) {
    // Taken before the reset, because `inputs.service` is null after it. The branches below follow
    // the same order.
    std::weak_ptr<people::People> concern = inputs.service->people;
    inputs.service.reset();  // the follower holds the people only during a pass
    co_await people::admin_view_follower(people::people_source(std::move(concern)));
    co_return;
  }
  // The three tasks work on one ledger. Receipts and spent tokens run on each node, the batches
  // only where Raft runs.
  if (name == kReceiptsTask || name == kSpentTokensTask || name == kLedgerBatchesTask) {
    std::weak_ptr<ledger::Ledger> book = inputs.service->ledger;
    inputs.service.reset();  // each pass holds the ledger only while it runs
    if (name == kReceiptsTask)
      co_await ledger::run_receipts_task(std::move(book));
    else if (name == kSpentTokensTask)
      co_await ledger::run_spent_writer(std::move(book));
    else
      co_await ledger::run_ledger_batches(std::move(book));
    co_return;
  }
  if (name == kReportTask) {
    std::weak_ptr<const report::Report> report = inputs.service->report;
    inputs.service.reset();  // each pass holds the report only while it runs
    // `inputs.report` can be moved out because this task owns its copy of the inputs.
    auto reporting = report::report_task(std::move(report), std::move(inputs.report));
    co_await std::move(reporting);
    co_return;
  }
  // These two names are listed only on a node that runs Raft.
  if (name == kReplannerTask || name == kPlannerTask) {
    std::weak_ptr<NodeService> weak = inputs.service;
    inputs.service.reset();  // each tick holds the service only while it runs
    if (name == kReplannerTask)
      co_await planner::replanner_task(replanner_source(std::move(weak)));
    else
      co_await planner::planner_task(planning_source(std::move(weak)));
    co_return;
  }
  if (name == kHomeRelayTask) {
    std::weak_ptr<NodeService> weak = inputs.service;
    inputs.service.reset();  // each attempt holds the service only while it runs
    // The period is read from the environment once, when the task starts, unlike the centre
    // settings, which the source reads for each attempt.
    co_await page::account::run_home_relay(home_relay_source(std::move(weak)),
                                           page::account::home_relay_period_from_environment());
    co_return;
  }
  if (name == kOfficeApiTask) {
    std::weak_ptr<NodeService> weak = inputs.service;
    inputs.service.reset();  // the listener holds the service only while it builds its routes
    // `inputs.page` may be null; the listener then leaves out the page's runner and its detection
    // route.
    co_await office_listener_task(std::move(weak), inputs.http, inputs.blocking, inputs.page);
    co_return;
  }
  // Reached only by a name that matched no branch, since each branch above returns.
  co_await not_built_task(name);
}

}  // namespace tavrin::service::root
