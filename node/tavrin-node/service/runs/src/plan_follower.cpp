// Following the cluster's plan on this device.
#include "tavrin/service/runs/plan_follower.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/network/refusal.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/ring/acceptor.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/runs/drain.hpp"
#include "tavrin/service/runs/gpu_loss.hpp"
#include "tavrin/service/runs/hand_over.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/import_export.hpp"

namespace tavrin::service::runs {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

#if defined(TAVRIN_ADDRESS_SANITIZER)
// An engine of a build with the address sanitizer reserves its shadow memory at start, which no
// data limit admits: such a build leaves its engines unlimited.
constexpr bool kHoldEngineMemory = false;
#else
constexpr bool kHoldEngineMemory = true;
#endif

// Between two applications of a plan whose layers could not be fetched.
constexpr std::chrono::seconds kApplyAgainAfter{30};

void say(const core::Output& output, const std::string& line) {
  output.to_errors("tavrin: " + line + "\n");
}

v1::PlanFault fault_of(std::uint64_t version, std::string reason) {
  v1::PlanFault f;
  f.plan_version = version;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

// A neighbour's ring address: the first direct address of its device that reads as a socket
// address, else the one the address book holds, else the id alone (the endpoint finds it then).
ResolvePeer peer_resolver(const DeviceTable& devices, const network::AddressBook* addresses) {
  return [&devices, addresses](const NodeId& id) -> Result<network::PeerAddr> {
    auto from_devices =
        devices.with([&](const auto& devices) -> std::optional<network::SocketAddr> {
          auto it = devices.find(id);
          if (it == devices.end()) return std::nullopt;
          for (const auto& text : it->second.direct_addresses)
            if (auto a = network::parse_socket_addr(text)) return *a;
          return std::nullopt;
        });
    if (from_devices) return network::PeerAddr{id, *from_devices};
    if (addresses)
      if (auto known = addresses->find(id); known && !known->direct.empty())
        return network::PeerAddr{id, known->direct.front()};
    return network::PeerAddr{id, {}};
  };
}

// The name of this device's g-th GPU (counting from 1), empty when there is none.
std::string gpu_name(const std::vector<v1::Accelerator>& gpus, std::uint32_t g) {
  if (g == 0) return {};
  return g <= gpus.size() ? gpus[g - 1].name : std::string();
}

namespace {

// The speed of the part's GPU (counting from 1) as it measured, in operations a second; 0 when
// there is none or it was not measured.
double gpu_speed(const std::vector<v1::Accelerator>& gpus, std::uint32_t g) {
  if (g == 0 || g > gpus.size()) return 0;
  return static_cast<double>(gpus[g - 1].measured_fp16_tflops) * 1e12;
}

// The speed of this device's processor as the device announced it; 0 when it did not say.
double processor_speed(const DeviceTable& devices, const NodeId& self) {
  return devices.with([&](const auto& table) {
    auto it = table.find(self);
    if (it == table.end()) return 0.0;
    for (const auto& a : it->second.accelerators)
      if (static_cast<std::uint32_t>(a.backend) == 1)
        return static_cast<double>(a.measured_fp16_tflops) * 1e12;
    return 0.0;
  });
}

}  // namespace

std::uint64_t largest_gpu_memory(const std::vector<v1::Accelerator>& gpus) {
  std::uint64_t largest = 0;
  for (const auto& g : gpus) largest = std::max(largest, g.memory_bytes);
  return largest;
}

std::filesystem::path engine_program() {
  return engine_host::engine_executable_path(
      [](const fs::path& base) { return engine_host::choose_engine_build(base); });
}

namespace {

// The conversations whose caches the engine holds but does not keep (among `among`, when given).
std::set<std::uint64_t> unkept_caches(const ring::RingContext& context,
                                      const std::set<std::uint64_t>* among) {
  std::set<std::uint64_t> out;
  std::lock_guard cached(context.cached_lock);
  std::lock_guard kept(context.kept_lock);
  for (auto id : context.cached)
    if ((!among || among->contains(id)) &&
        std::find(context.kept.begin(), context.kept.end(), id) == context.kept.end())
      out.insert(id);
  return out;
}

asio::awaitable<void> forget_caches(ring::RingContextPtr context, std::set<std::uint64_t> drop) {
  if (drop.empty()) co_return;
  auto forgetting = ring::forget_requests(std::move(context), std::move(drop));
  co_await std::move(forgetting);
}

// How often a drain looks whether the answers of the part handed on have ended.
constexpr std::chrono::milliseconds kDrainLook{200};

// A part handed on to a newer plan while answers may still run on it: the session of a stage
// (which ends by itself once the links of its answers have closed, as its channel of ring links
// went with the part) or the head's handle (which the running answers hold, and which goes with
// the last of them), and the engine they run on.
struct HandedOn {
  std::uint64_t plan_version = 0;
  std::shared_ptr<TaskGroup> session;
  std::weak_ptr<ring::RingHandle> head;
  ring::RingContextPtr engine;
  // With the engine kept for the new part: the conversations it held at the hand-over that it does
  // not keep, whose caches go once the drain ends (those of answers that ended have gone already).
  std::optional<std::set<std::uint64_t>> settle;

  bool runs() const { return (session && session->size() > 0) || !head.expired(); }
};

// Keeps the part's answers until they end or `limit` passes; then its session is stopped, which
// ends the answers still running with the error of a stopped ring, and its engine goes unless the
// new part runs on it.
asio::awaitable<void> drain_part(HandedOn part, std::chrono::seconds limit, core::Output output) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = ring::Clock::now() + limit;
  while (part.runs() && ring::Clock::now() < until) {
    timer.expires_after(kDrainLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (part.runs()) {
    say(output,
        fmt::format(
            "plan {}: the answers of the part handed on did not end within {} s: they end now",
            part.plan_version, limit.count()));
  }
  if (part.session) {
    auto closing = part.session->close();
    co_await std::move(closing);
  }
  part.session.reset();
  if (part.engine && part.settle) {
    auto forgetting = forget_caches(part.engine, unkept_caches(*part.engine, &*part.settle));
    co_await std::move(forgetting);
  }
}

// Applies one plan; true when it failed in a way that trying later may mend (no member that holds
// the model gave its layers), so that the follower applies it again after a while.
asio::awaitable<bool> follow_one(std::shared_ptr<const Follower> follower, v1::PlacementPlan plan,
                                 asio::any_io_executor blocking, TaskGroup& timings) {
  const std::uint64_t version = plan.version;
  const bool left_out = !plan_names_node(plan, follower->device.id());
  std::optional<v1::PlacementPlan> to_time;
  if (left_out) to_time = plan;
  auto applying = apply_plan(follower, std::move(plan), blocking);
  auto applied = co_await std::move(applying);
  auto& run = *follower->run;
  if (applied) {
    // A device the plan leaves out times a layer of the running model, for later plans.
    if (to_time && follower->time_layer)
      timings.spawn(follower->time_layer(std::move(*to_time), blocking));
    run.fault.set(fault_of(version, {}));
    co_return false;
  }
  const std::string reason = applied.error().message;
  const bool again = applied.error().is(ErrorKind::Unavailable);
  run.fault.set(fault_of(version, reason));
  say(follower->output, fmt::format("plan {} cannot run here: {}", version, reason));
  if (again)
    say(follower->output,
        fmt::format("plan {}: trying it again in {} s", version, kApplyAgainAfter.count()));
  auto guard = co_await run.run_lock.lock();
  run.local = LocalRun{};
  run.local.plan_version = version;
  run.local.start_error = reason;
  run.tensors.set(std::nullopt);
  run.stages.set({});
  co_return again;
}

}  // namespace

bool plan_devices_at_ring_level(const DeviceTable& devices_, const v1::PlacementPlan& plan,
                                std::uint32_t level) {
  std::vector<v1::NodeId> nodes;
  for (const auto& s : plan.stages) nodes.push_back(s.node ? *s.node : v1::NodeId{});
  for (const auto& r : plan.replicas) nodes.push_back(r.node ? *r.node : v1::NodeId{});
  return devices_.with([&](const auto& devices) {
    return std::all_of(nodes.begin(), nodes.end(), [&](const v1::NodeId& n) {
      auto id = plan_node_id(n);
      if (!id) return false;
      auto it = devices.find(*id);
      return it != devices.end() && it->second.ring_version >= level;
    });
  });
}

asio::awaitable<void> watch_ring_session(ring::NodeLoopSettings session,
                                         std::weak_ptr<RunState> run, std::uint64_t plan_version,
                                         core::Output output) {
  std::string failure;
  try {
    auto running = ring::run_ring_session(std::move(session));
    co_await std::move(running);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  say(output, fmt::format("the ring of plan {} stopped here: {}", plan_version, failure));
  if (auto r = run.lock()) r->fault.set(fault_of(plan_version, failure));
}

namespace {

using Guard = std::optional<tavrin::AsyncMutex::Guard>;

using Again = std::function<std::shared_ptr<const Follower>()>;

asio::awaitable<void> restart_engine(Again again, std::weak_ptr<ring::RingContext> stopped,
                                     std::string why, asio::any_io_executor blocking);

// Waits for the end of a started engine and then, when it was the running part's, starts it again.
asio::awaitable<void> watch_engine_end(Again again, std::weak_ptr<ring::RingContext> context,
                                       ring::EngineWatch watch, asio::any_io_executor blocking) {
  auto ending = watch.ended();
  std::string why = co_await std::move(ending);
  auto restarting =
      restart_engine(std::move(again), std::move(context), std::move(why), std::move(blocking));
  co_await std::move(restarting);
}

// Watches the end of an engine just started; the watch holds neither the engine nor the service.
void watch_engine(const Follower& follower, const ring::RingContextPtr& context,
                  asio::any_io_executor blocking) {
  auto watch = ring::EngineWatch::open(*context->engine);
  if (!watch) {
    say(follower.output,
        fmt::format(
            "the engine's end cannot be watched ({}): should it stop, it is not started again",
            watch.error().message));
    return;
  }
  follower.run->engine_watches.spawn(
      watch_engine_end(follower.again, context, std::move(*watch), std::move(blocking)));
}

// Whether the engine of the part handed on may run on beside the new part's until its answers
// end. Only from the model's whole file in the store: a window file is the one file of its model,
// written again for the new windows, under an engine that maps it. And both engines' shares of
// that file, for the same model, within the owner's offer.
bool runs_beside(const store::ModelStore* models, const EngineSetup& old, const EngineSetup& next,
                 const v1::PlacementPlan& plan) {
  if (!plan.model || old.model_hash != next.model_hash || old.model_path.empty() || !models)
    return false;
  const fs::path window_files = models->folder / "run";
  if (old.model_path.parent_path() == window_files) return false;
  std::error_code ec;
  const std::uint64_t file = fs::file_size(old.model_path, ec);
  if (ec) return false;
  const std::uint32_t layers = plan.model->layer_count;
  return fits_side_by_side(windows_bytes(old.windows, layers, file),
                           windows_bytes(next.windows, layers, file), next.memory_allowance,
                           kEngineOverhead);
}

// Whether a node that the part's ring links it with is gone: every direct address of its refuses
// (no process holds its port; a paused or busy member keeps it). Answers that pass through such a
// node cannot go on, so a hand-off has nothing to wait for. A node reached only through relays, or
// not known, gives no evidence.
asio::awaitable<bool> neighbour_gone(const Follower& follower, const PlanPart& part) {
  const auto& addresses = follower.peers.addresses();
  if (!addresses) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& id : {part.prev, part.next}) {
    if (!id || *id == follower.device.id()) continue;
    auto address = addresses->find(*id);
    if (!address || address->direct.empty()) continue;
    auto asking = network::all_ports_refuse(executor, address->direct);
    if (co_await std::move(asking)) co_return true;
  }
  co_return false;
}

// The plan applied with the run lock already held in `guard`, which it lets go once the part
// has settled (it is still held when the application fails).
asio::awaitable<Result<void>> apply_locked(std::shared_ptr<const Follower> follower,
                                           v1::PlacementPlan plan, asio::any_io_executor blocking,
                                           Guard& guard) {
  auto& run = *follower->run;
  const std::uint64_t version = plan.version;
  const auto part = part_of_plan(plan, follower->device.id());
  const Bytes hash = plan.model ? plan.model->blake3 : Bytes{};
  auto& local = run.local;
  // The setup of the engine the new part needs.
  std::optional<EngineSetup> setup_next;
  const auto budget = follower->device.budget();
  const auto gpus = follower->device.gpus();
  std::string part_gpu;
  std::uint32_t gpu_cap = 0;
  if (part) {
    // A part planned on a GPU that this device no longer has (it went away since the plan was
    // made) runs on the processor, within the main memory offered: its engine is held to that.
    part_gpu = gpu_name(gpus, part->gpu);
    gpu_cap = part->gpu != 0 && part_gpu.empty() ? 0 : follower->gpu_cap->load();
    auto& next = setup_next.emplace(engine_setup_of(plan, *part, gpu_cap));
    next.threads = engine_thread_count(budget);
    next.memory_allowance =
        engine_memory_allowance(budget, next.gpu_layers != 0, largest_gpu_memory(gpus));
  }
  const EngineSetup* running = local.engine && local.engine->engine ? &*local.engine : nullptr;
  const bool fits_beside =
      running && setup_next && runs_beside(follower->models.get(), *running, *setup_next, plan);
  const PartChange change =
      part_change(RunningPart{local.part, local.model_hash, running},
                  NextPart{part, hash, setup_next ? &*setup_next : nullptr, fits_beside});
  if (change == PartChange::versions) {
    local.plan_version = version;
    run.stages.with([&](std::vector<v1::StageLoad>& stages) {
      for (auto& s : stages) s.plan_version = version;
    });
    co_return Result<void>{};
  }
  std::optional<EngineSetup> aside = std::move(local.engine);
  // The part goes from this plan on, but the answers that run on it are kept: its channel of ring
  // links goes now (new links find the new part), and its session or head goes with its answers.
  HandedOn handed;
  handed.plan_version = local.plan_version;
  const std::optional<PlanPart> handed_part = local.part;
  handed.session = std::move(local.session);
  if (local.head) handed.head = local.head->ring;
  if (aside) handed.engine = aside->engine;
  local = LocalRun{};
  local.plan_version = version;
  run.tensors.set(std::nullopt);
  run.stages.set({});
  const bool kept = change == PartChange::same_engine;
  if (kept) {
    setup_next->model_path = aside->model_path;
    setup_next->engine = aside->engine;
  }
  aside.reset();
  switch (change) {
    case PartChange::versions: break;
    case PartChange::stop:
      // Nothing new to make room for: the engine stops once the answers have ended.
      run.drains.spawn(drain_part(std::move(handed), drain_limit(change, false), follower->output));
      co_return Result<void>{};
    case PartChange::same_engine:
      // The answers run on and the new part shares their engine: the caches that it does not keep
      // go once they have ended.
      handed.settle = unkept_caches(*setup_next->engine, nullptr);
      run.drains.spawn(drain_part(std::move(handed), drain_limit(change, false), follower->output));
      break;
    case PartChange::beside:
      run.drains.spawn(drain_part(std::move(handed), drain_limit(change, false), follower->output));
      break;
    case PartChange::after_old: {
      // The old answers get the short bound, and the new engine waits for the old one's memory;
      // unless a node they pass through is gone, which ends them anyway.
      bool gone = false;
      if (handed.runs() && handed_part) {
        auto asking = neighbour_gone(*follower, *handed_part);
        gone = co_await std::move(asking);
        if (gone)
          say(follower->output,
              fmt::format("plan {}: a node of plan {}'s ring is gone: its answers here end now",
                          version, handed.plan_version));
      }
      const auto limit = drain_limit(change, gone);
      if (handed.runs() && limit.count() > 0)
        say(follower->output,
            fmt::format("plan {}: the new part starts once the answers of plan {} "
                        "have ended here (at most {} s)",
                        version, handed.plan_version, limit.count()));
      auto draining = drain_part(std::move(handed), limit, follower->output);
      co_await std::move(draining);
      break;
    }
  }

  if (auto refused =
          part_refusal(plan, setup_next->memory_allowance, kept, follower->models != nullptr))
    co_return fail(std::move(*refused));
  if (!kept) {
    // Fetched where the store lacks them, and checked against the model's hash before they load.
    auto readying = follower->files->ready_model(hash, part->windows, plan, blocking);
    auto path = co_await std::move(readying);
    if (!path) co_return std::unexpected(path.error());
    setup_next->model_path = *path;
  }

  EngineInputs inputs;
  inputs.model = setup_next->model_path.string();
  inputs.engine = engine_program().string();
  inputs.threads = setup_next->threads;
  inputs.memory_allowance = kHoldEngineMemory ? setup_next->memory_allowance : 0;
  inputs.gpu_layer_cap = gpu_cap;
  inputs.gpu_name = part_gpu;
  inputs.gpu_speed = gpu_speed(gpus, part->gpu);
  if (follower->devices)
    inputs.processor_speed = processor_speed(*follower->devices, follower->device.id());
  inputs.relays = follower->peers.relays();
  inputs.work = run.work;
  auto settings =
      ring_settings(plan, *part, follower->device.id(), inputs,
                    peer_resolver(*follower->devices, follower->peers.addresses().get()));
  if (!settings) co_return std::unexpected(settings.error());

  if (kept) {
    say(follower->output, fmt::format("plan {}: the same windows, wired to the new ring", version));
  } else {
    std::function<Result<ring::RingContextPtr>()> start = [s = *settings]() {
      return ring::start_ring_engine(s);
    };
    auto starting = on_pool(blocking, std::move(start));
    auto engine = co_await std::move(starting);
    if (!engine) co_return std::unexpected(engine.error());
    setup_next->engine = *engine;
    watch_engine(*follower, *engine, blocking);
  }
  const auto context = setup_next->engine;

  auto links = ring::make_connection_queue(follower->executor, kTensorLinkRoom);
  run.tensors.set(std::move(links.sender));
  local.engine = std::move(*setup_next);

  if (part->head) {
    auto bundle = std::make_shared<ring::EndpointBundle>();
    bundle->endpoint = follower->peers.endpoint();
    bundle->connections = links.queue;
    auto handle = ring::check_window_plan(context, *settings, bundle);
    if (!handle) co_return std::unexpected(handle.error());
    ring::allow_forks_where_caches_cut(**handle);
    auto head = std::make_shared<HeadEntry>();
    head->ring = *handle;
    head->ring_level_1 = plan_devices_at_ring_level(*follower->devices, plan, 1);
    head->ring_level_2 = plan_devices_at_ring_level(*follower->devices, plan, 2);
    local.head = std::move(head);
    say(follower->output, fmt::format("plan {}: the head is open", version));
  } else {
    ring::NodeLoopSettings session{links.queue, follower->peers.endpoint(),
                                   ring::ring_peers(*settings), settings->prev, context};
    // The session ends by this group's cancellation whenever the part goes: quietly.
    auto task = std::make_shared<TaskGroup>(follower->executor, log_unless_cancelled);
    task->spawn(watch_ring_session(std::move(session), follower->run, version, follower->output));
    local.session = std::move(task);
  }

  std::vector<v1::StageLoad> stages;
  for (std::size_t i = 0; i < part->windows.size(); ++i) {
    v1::StageLoad s;
    s.plan_version = version;
    s.layer_begin = part->windows[i].begin;
    s.layer_end = part->windows[i].end;
    s.gpu_layers_planned = i == 0 ? part->gpu_layers : 0;
    // What the engine placed on the GPU, which room on the device may have made fewer.
    s.gpu_layers_loaded = i == 0 && context ? context->gpu_layers_loaded : 0;
    s.threads = settings->threads;
    stages.push_back(s);
  }
  run.stages.set(std::move(stages));
  local.part = part;
  local.model_hash = hash;
  guard.reset();
  say(follower->output,
      fmt::format("plan {}: {} {}", version, role_word(*part), windows_text(part->windows)));
  co_return Result<void>{};
}

// What runs of a part whose engine stopped goes, so that the plan is applied afresh: the head,
// the session, the engine and the ring links; its stages are no longer reported, and questions are
// told why until the part runs again.
void clear_stopped_run(RunState& run, std::uint64_t version, std::string why) {
  run.local = LocalRun{};
  run.local.plan_version = version;
  run.local.start_error = std::move(why);
  run.tensors.set(std::nullopt);
  run.stages.set({});
}

// Whether the plan watch moved past `version` before `deadline`: then the newer plan takes over.
asio::awaitable<bool> newer_plan_before(const core::PlanBoard& board, std::uint64_t version,
                                        ring::Clock::time_point deadline) {
  auto changes = board.changes();
  const auto newer = [&] {
    auto plan = board.current();
    return !plan || plan->version != version;
  };
  while (!newer()) {
    // A plan published under the same version changes nothing; the wait goes on.
    auto waiting = changes.wait_for(
        [seen = changes.value()](std::uint64_t count) { return count != seen; }, deadline);
    if (!co_await std::move(waiting)) break;
  }
  co_return newer();
}

// Starts the part's engine again after it stopped (`why` says how), when the stopped engine was
// the running part's: the run lock is held throughout, as for any application, so that questions
// wait for the part to settle. A few tries, each after a longer wait; a newer plan ends them, and
// once they are spent the part stays down with the reason as its fault.
asio::awaitable<void> restart_engine(Again again, std::weak_ptr<ring::RingContext> stopped,
                                     std::string why, asio::any_io_executor blocking) {
  auto follower = again ? again() : nullptr;
  if (!follower) co_return;
  auto& run = *follower->run;
  Guard guard;
  guard.emplace(co_await run.run_lock.lock());
  {
    // Only a part that settled is started again: an application that fails with its engine
    // stopped says so itself.
    const auto engine = stopped.lock();
    if (!engine || !run.local.part || !run.local.engine || run.local.engine->engine != engine)
      co_return;
  }
  const std::uint64_t version = run.local.plan_version;
  {
    // An engine that ran layers on a GPU may have ended because the GPU went away, which no
    // restart there mends: the GPUs are listed again first, and a GPU gone is forgotten, so that
    // the tries below start the part on the processor.
    const auto& engine = run.local.engine->engine;
    const std::string gpu = engine && engine->gpu_layers_loaded != 0
                                ? gpu_name(follower->device.gpus(), run.local.part->gpu)
                                : "";
    if (!gpu.empty()) {
      std::function<Result<std::optional<std::vector<v1::Accelerator>>>()> listing = [] {
        return Result<std::optional<std::vector<v1::Accelerator>>>(list_gpus_now());
      };
      auto listed = co_await on_pool(blocking, std::move(listing));
      if (listed && *listed && gpu_gone(gpu, **listed)) {
        say(follower->output, fmt::format("plan {}: the GPU {} is gone from this device; the "
                                          "part's layers run on the processor",
                                          version, gpu));
        if (follower->forget_gpu) follower->forget_gpu(gpu);
        why += fmt::format(" (the GPU {} is gone)", gpu);
      }
    }
  }
  for (;;) {
    const auto next = next_engine_try(run.restarts, version, ring::Clock::now());
    if (!next) {
      const std::string reason =
          fmt::format("{}: it is not started again after {} tries", why, kEngineTries);
      say(follower->output, fmt::format("plan {}: {}", version, reason));
      run.fault.set(fault_of(version, reason));
      clear_stopped_run(run, version, reason);
      co_return;
    }
    const std::string starting =
        fmt::format("{}: starting it again (try {} of {})", why, next->number, kEngineTries);
    say(follower->output, fmt::format("plan {}: {}", version, starting));
    run.fault.set(fault_of(version, starting));
    clear_stopped_run(run, version, starting);
    auto waiting = newer_plan_before(follower->board, version, ring::Clock::now() + next->wait);
    if (co_await std::move(waiting)) co_return;
    auto plan = follower->board.current();
    auto applying = apply_locked(follower, std::move(*plan), blocking, guard);
    auto applied = co_await std::move(applying);
    if (applied) {
      engine_back(run.restarts, ring::Clock::now());
      run.fault.set(fault_of(version, {}));
      say(follower->output, fmt::format("plan {}: the engine is back", version));
      co_return;
    }
    why = "the engine did not start again (" + applied.error().message + ")";
  }
}

}  // namespace

asio::awaitable<Result<void>> apply_plan(std::shared_ptr<const Follower> follower,
                                         v1::PlacementPlan plan, asio::any_io_executor blocking) {
  Guard guard;
  guard.emplace(co_await follower->run->run_lock.lock());
  auto applying = apply_locked(std::move(follower), std::move(plan), std::move(blocking), guard);
  co_return co_await std::move(applying);
}

asio::awaitable<void> follow_plans(std::shared_ptr<const Follower> follower,
                                   asio::any_io_executor blocking) {
  // The layer timings that plans start run on their own; when the follower ends it waits for the
  // one still running (its engine runs on the blocking pool and comes back here).
  TaskGroup timings(follower->executor);
  std::exception_ptr ended;
  try {
    auto changes = follower->board.changes();
    for (;;) {
      const std::uint64_t seen = changes.version();
      bool again = false;
      if (auto plan = follower->board.current()) {
        auto following = follow_one(follower, std::move(*plan), blocking, timings);
        again = co_await std::move(following);
      }
      if (again) {
        // A plan whose layers no member gave is applied again while it stands: a holder may have
        // come back, or another may have imported the model.
        using namespace boost::asio::experimental::awaitable_operators;
        auto waited =
            co_await (network::sleep_for(kApplyAgainAfter) || changes.changed_since(seen));
        if (waited.index() == 1 && !std::get<1>(waited)) break;
        continue;
      }
      if (!co_await changes.changed_since(seen)) break;
    }
  } catch (...) {
    ended = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  auto waiting = timings.wait();
  co_await std::move(waiting);
  if (ended) std::rethrow_exception(ended);
}

}  // namespace tavrin::service::runs
