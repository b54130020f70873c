// The leader's watch of the devices of the cluster's plan: its decisions and its task.
#include "tavrin/service/watches/device_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/refusal.hpp"
#include "tavrin/service/planner/entries.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/service/runs/part.hpp"

namespace tavrin::service::watches {
namespace asio = boost::asio;

namespace {

bool named_by_stage(const v1::PlacementPlan& plan, const NodeId& id) {
  return std::ranges::any_of(plan.stages,
                             [&](const v1::Stage& s) { return planner::entry_names(s.node, id); });
}

constexpr std::string_view kNeverOpened = "its part of the plan never opened";
constexpr std::string_view kRestarting = "its engine is being started again";
// How a departure for a part that could not run begins; the device's own reason follows.
constexpr std::string_view kCannotRun = "its part cannot run there: ";
// How the plan follower's fault says that it starts the part's engine again.
constexpr std::string_view kStartingAgain = "starting it again (try ";

// A plan the watch writes names a maker of its own: the plan it takes over may have been made by a
// leader that is gone, and the maker is who re-plans it later and the source of its bytes. This
// device, which leads, when it holds the whole model, else a member left that does.
void name_maker(v1::PlacementPlan& plan, const DeviceWatchParts& parts,
                const std::map<NodeId, v1::Telemetry>& telemetry,
                const std::optional<NodeId>& gone) {
  auto members = parts.peers.members()->list();
  if (gone) std::erase(members, *gone);
  const NodeId& self = parts.self;
  const NodeId maker =
      plan.model ? planner::plan_source(self, members, telemetry, plan.model->blake3) : self;
  v1::NodeId source;
  source.ed25519_public_key = Bytes(maker.bytes.begin(), maker.bytes.end());
  plan.source = std::move(source);
}

}  // namespace

WatchMemory fresh_watch_memory(WatchClock::time_point now) {
  WatchMemory memory;
  memory.started = now;
  memory.awake_since = now;
  memory.seen_at = now;
  return memory;
}

bool note_notice(WatchMemory& memory, const status::ServiceEvent& notice) {
  if (const auto* t = std::get_if<status::event::Telemetry>(&notice)) {
    memory.left.erase(t->id);
    memory.refused.erase(t->id);
    return false;
  }
  const auto* l = std::get_if<status::event::Left>(&notice);
  if (!l) return false;
  memory.left.insert(l->id);
  return true;
}

void note_plan(WatchMemory& memory, const v1::PlacementPlan& plan, WatchClock::time_point now) {
  if (plan.version == memory.seen_version) return;
  memory.seen_version = plan.version;
  memory.seen_at = now;
  memory.restart_seen.clear();
}

void count_strikes(std::map<NodeId, std::uint32_t>& strikes,
                   const std::map<NodeId, v1::Telemetry>& telemetry) {
  for (const auto& [id, t] : telemetry) {
    auto& count = strikes[id];
    count = planner::device_unfit(t) ? count + 1 : 0;
  }
}

bool is_excluded(const WatchMemory& memory, const NodeId& device, WatchClock::time_point now) {
  auto it = memory.excluded.find(device);
  return it != memory.excluded.end() && now < it->second.until;
}

void update_pending(WatchMemory& memory, const v1::PlacementPlan& plan,
                    const std::map<NodeId, v1::Telemetry>& telemetry,
                    const network::MemberSet& members, WatchClock::time_point now,
                    std::int64_t now_ms) {
  if (plan.mode == v1::PLAN_MODE_EVERY_DEVICE) {
    for (const auto& [id, t] : telemetry) {
      if (named_by_stage(plan, id) || is_excluded(memory, id, now) || !members.contains(id))
        continue;
      if (now_ms - t.unix_ms > kSilentAfterMs) continue;
      memory.pending.try_emplace(id);
    }
  }
  std::erase_if(memory.pending, [&](const auto& entry) {
    return is_excluded(memory, entry.first, now) || named_by_stage(plan, entry.first);
  });
  for (auto& [id, since] : memory.pending) {
    auto struck = memory.strikes.find(id);
    if (struck != memory.strikes.end() && struck->second != 0)
      since.reset();
    else if (!since)
      since = now;
  }
}

std::optional<NodeId> take_calm_device(WatchMemory& memory, WatchClock::time_point now) {
  for (auto it = memory.pending.begin(); it != memory.pending.end(); ++it) {
    if (!it->second || now - *it->second < kCalmBeforeShare) continue;
    NodeId device = it->first;
    memory.pending.erase(it);
    return device;
  }
  return std::nullopt;
}

std::optional<v1::PlacementPlan> hand_over_unavailable(
    WatchMemory& memory, const std::map<NodeId, v1::Telemetry>& telemetry,
    const std::map<NodeId, v1::DeviceInfo>& devices, const v1::PlacementPlan& plan,
    const core::Output& output) {
  std::set<NodeId> handed;
  auto next =
      planner::hand_off_check(telemetry, devices, plan, memory.strikes, handed, memory.notice,
                              [&](std::string_view line) { output.to_errors(line); });
  for (const auto& id : handed) memory.pending.insert_or_assign(id, std::nullopt);
  return next;
}

bool engine_restarting(const v1::Telemetry& telemetry, std::uint64_t plan_version) {
  return telemetry.fault && telemetry.fault->plan_version == plan_version &&
         telemetry.fault->reason.find(kStartingAgain) != std::string::npos;
}

namespace {

bool stage_open(const v1::Telemetry& t, std::uint64_t version) {
  return std::ranges::any_of(t.stages,
                             [&](const v1::StageLoad& s) { return s.plan_version == version; });
}

// Whether the device said that its part of the plan cannot run there: a fault of the plan's version
// with no stage of it open, while it neither fetches nor starts its engine again.
bool cannot_run(const v1::Telemetry& t, std::uint64_t version) {
  return !stage_open(t, version) && !t.fetching && t.fault && t.fault->plan_version == version &&
         !t.fault->reason.empty() && !engine_restarting(t, version);
}

}  // namespace

void note_restarts(WatchMemory& memory, const v1::PlacementPlan& plan,
                   const std::map<NodeId, v1::Telemetry>& telemetry, WatchClock::time_point now) {
  std::map<NodeId, WatchClock::time_point> still;
  for (const auto& stage : plan.stages) {
    auto id = planner::entry_id(stage.node);
    if (!id) continue;
    auto seen = telemetry.find(*id);
    if (seen == telemetry.end() || stage_open(seen->second, plan.version) ||
        !engine_restarting(seen->second, plan.version))
      continue;
    auto since = memory.restart_seen.find(*id);
    still.emplace(*id, since == memory.restart_seen.end() ? now : since->second);
  }
  memory.restart_seen = std::move(still);
}

void note_unheard(WatchMemory& memory, const v1::PlacementPlan& plan,
                  const std::map<NodeId, std::int64_t>& quiet, const NodeId& self) {
  memory.unheard.clear();
  for (const auto& stage : plan.stages) {
    auto id = planner::entry_id(stage.node);
    if (!id || *id == self) continue;
    auto q = quiet.find(*id);
    if (q == quiet.end() || q->second < kUnheardAfterMs) continue;
    // The silence is the device's own only while another member is heard.
    std::optional<std::int64_t> others;
    for (const auto& [member, ms] : quiet)
      if (member != *id && member != self) others = std::min(others.value_or(ms), ms);
    if (others ? *others < kHeardWithinMs : memory.late < kLagged)
      memory.unheard.insert_or_assign(*id, q->second);
  }
}

std::vector<NodeId> suspects(const WatchMemory& memory, const v1::PlacementPlan& plan,
                             const std::map<NodeId, v1::Telemetry>& telemetry, const NodeId& self,
                             WatchClock::time_point now, std::int64_t now_ms) {
  std::vector<NodeId> out;
  if (now - memory.started < kDepartureGrace) return out;
  for (const auto& stage : plan.stages) {
    auto id = planner::entry_id(stage.node);
    // A device that the cluster log does not hear either goes without the question, which would
    // hold up the checks for the wait on its port.
    if (!id || *id == self || memory.refused.contains(*id) || memory.unheard.contains(*id) ||
        std::ranges::find(out, *id) != out.end())
      continue;
    auto seen = telemetry.find(*id);
    if (seen != telemetry.end() && now_ms - seen->second.unix_ms > kSuspectAfterMs)
      out.push_back(*id);
  }
  return out;
}

std::optional<Departure> find_departure(const WatchMemory& memory, const v1::PlacementPlan& plan,
                                        const network::MemberSet& members,
                                        const std::map<NodeId, v1::Telemetry>& telemetry,
                                        const NodeId& self, WatchClock::time_point now,
                                        std::int64_t now_ms) {
  const bool grace_passed = now - memory.started >= kDepartureGrace;
  // After a stall of the watch's own, the others' telemetry and answers that came meanwhile may not
  // have been read yet.
  const bool awake = now - memory.awake_since >= std::chrono::milliseconds(kSuspectAfterMs);
  // A device that is gone goes first: one that stays may yet be planned again without it.
  for (const auto& stage : plan.stages) {
    auto id = planner::entry_id(stage.node);
    if (!id) continue;
    if (memory.left.contains(*id)) return Departure{*id, "it said it leaves"};
    if (!members.contains(*id)) return Departure{*id, "it is no member"};
  }
  for (const auto& stage : plan.stages) {
    auto id = planner::entry_id(stage.node);
    if (!id) continue;
    auto seen = telemetry.find(*id);
    // A part that said it cannot run is known at once, the watch's start or not.
    if (seen != telemetry.end() && cannot_run(seen->second, plan.version))
      return Departure{*id, std::string(kCannotRun) + seen->second.fault->reason};
    // A device that spoke since this watch began and then went silent in its telemetry and to the
    // cluster log has stopped: known as soon as it is seen, the watch's start or not.
    if (auto unheard = memory.unheard.find(*id); awake && seen != telemetry.end() &&
                                                 unheard != memory.unheard.end() &&
                                                 now_ms - seen->second.unix_ms > kSuspectAfterMs)
      return Departure{*id, fmt::format("it was silent for {} ms and did not answer the cluster "
                                        "log for {} ms",
                                        now_ms - seen->second.unix_ms, unheard->second)};
    if (!grace_passed) continue;
    if (seen == telemetry.end()) return Departure{*id, "it sent no telemetry"};
    const auto& t = seen->second;
    const std::int64_t silent = now_ms - t.unix_ms;
    if (awake && memory.refused.contains(*id) && silent > kSuspectAfterMs)
      return Departure{*id, fmt::format("it was silent for {} ms and its port refuses", silent)};
    if (awake && silent > kSilentAfterMs)
      return Departure{*id, fmt::format("it was silent for {} ms", silent)};
    const bool opened = stage_open(t, plan.version);
    if (auto since = memory.restart_seen.find(*id); !opened && since != memory.restart_seen.end() &&
                                                    engine_restarting(t, plan.version) &&
                                                    now - since->second >= kRestartPatience)
      return Departure{*id, std::string(kRestarting)};
    if (*id != self && now - memory.seen_at >= kNeverOpenedAfter && !t.fetching && !opened)
      return Departure{*id, std::string(kNeverOpened)};
  }
  return std::nullopt;
}

WatchClock::duration exclusion_length(std::uint32_t count) {
  const std::uint32_t doublings = std::min<std::uint32_t>(count == 0 ? 0 : count - 1, 3);
  return kFirstExclusion * (1 << doublings);
}

std::optional<v1::PlacementPlan> replace_departed(WatchMemory& memory,
                                                  const v1::PlacementPlan& plan,
                                                  const Departure& departure,
                                                  WatchClock::time_point now,
                                                  const core::Output& output) {
  const NodeId& device = departure.device;
  auto backup = std::ranges::find_if(
      plan.backups, [&](const v1::BackupPlan& b) { return planner::entry_names(b.gone, device); });
  if (backup == plan.backups.end() || !backup->plan) {
    const std::pair<std::uint64_t, NodeId> warned{plan.version, device};
    if (memory.notice != warned) {
      memory.notice = warned;
      output.to_errors(fmt::format(
          "tavrin: {} left and no backup plan holds the model without it\n", device.short_text()));
    }
    return std::nullopt;
  }
  v1::PlacementPlan next = *backup->plan;
  next.version = plan.version + 1;
  next.backups.clear();
  if (departure.reason == kNeverOpened) {
    auto& exclusion = memory.excluded[device];
    ++exclusion.count;
    exclusion.until = now + exclusion_length(exclusion.count);
    memory.pending.erase(device);
  } else if (departure.reason == kRestarting) {
    memory.restarting.insert_or_assign(device, now);
  } else if (departure.reason.starts_with(kCannotRun)) {
    memory.pending.insert_or_assign(device, std::nullopt);
  }
  output.to_errors(fmt::format("tavrin: {} left ({}): plan {} takes over\n", device.short_text(),
                               departure.reason, next.version));
  return next;
}

bool replan_due(const WatchMemory& memory, WatchClock::time_point now) {
  return !memory.replanned_at || now - *memory.replanned_at >= kReplanSpacing;
}

std::optional<NodeId> take_restarted_device(WatchMemory& memory, const v1::PlacementPlan& plan,
                                            const std::map<NodeId, v1::Telemetry>& telemetry,
                                            WatchClock::time_point now, std::int64_t now_ms) {
  std::erase_if(memory.restarting,
                [&](const auto& entry) { return named_by_stage(plan, entry.first); });
  for (auto it = memory.restarting.begin(); it != memory.restarting.end(); ++it) {
    if (now - it->second < kRestartCalm) continue;
    auto seen = telemetry.find(it->first);
    if (seen == telemetry.end() || now_ms - seen->second.unix_ms > kSilentAfterMs) continue;
    const auto& t = seen->second;
    if (planner::device_unfit(t) ||
        (t.fault && t.fault->reason.find(kStartingAgain) != std::string::npos))
      continue;
    if (auto struck = memory.strikes.find(it->first);
        struck != memory.strikes.end() && struck->second != 0)
      continue;
    NodeId device = it->first;
    memory.restarting.erase(it);
    return device;
  }
  return std::nullopt;
}

namespace {

// Signs the plan and writes it to the cluster log; a failed write is dropped (the next checks see
// the unchanged plan and may try again).
network::Task<void> submit_plan(const DeviceWatchParts& parts, const v1::PlacementPlan& plan) {
  auto log = parts.log;
  (void)co_await log->write_plan(plan);
}

// The request that plans the plan's model again as the plan ran it.
planner::PlanRequest request_again(const v1::PlacementPlan& plan,
                                   const std::map<NodeId, v1::Telemetry>& telemetry) {
  planner::PlanRequest request;
  request.context = plan.context == 0 ? planner::kPlannedContext : plan.context;
  request.conversations = std::max<std::uint32_t>(plan.conversations, 1);
  request.mode = plan.mode;
  request.version = plan.version + 1;
  request.kv_type = runs::kv_cache_type_code(plan.kv_cache).value_or(0);
  request.objective = planner::choose_objective(telemetry, plan);
  return request;
}

std::optional<store::WindowedModel> model_of(const DeviceWatchParts& parts,
                                             const v1::PlacementPlan& plan) {
  if (!parts.models) return std::nullopt;
  auto model = planner::running_model(*parts.models, plan);
  if (!model) return std::nullopt;
  return std::move(*model);
}

// The plan again with every device that can take a share, or none when the model is not
// readable here or no placement holds it.
std::optional<v1::PlacementPlan> replan_with_everyone(
    const DeviceWatchParts& parts, const v1::PlacementPlan& plan,
    const std::map<NodeId, v1::Telemetry>& telemetry) {
  auto model = model_of(parts, plan);
  if (!model) return std::nullopt;
  auto built = planner::build_plan(parts.views(), *parts.layer_ratios, *model,
                                   request_again(plan, telemetry));
  if (!built) return std::nullopt;
  built->plan.standby_waits = plan.standby_waits;
  return std::move(built->plan);
}

// The plan again over the members left when `gone` leaves, solved off the loop: the views leave
// out what the device last said of itself, so that no stage names it even while its telemetry
// still looks fresh. None, with the reason printed, when no placement holds the model.
network::Task<std::optional<v1::PlacementPlan>> replan_without(
    DeviceWatchParts parts, v1::PlacementPlan plan, NodeId gone,
    std::map<NodeId, v1::Telemetry> telemetry) {
  auto model = model_of(parts, plan);
  if (!model) {
    parts.output.to_errors(
        "tavrin: the model cannot be planned again here: this device does not hold its header\n");
    co_return std::nullopt;
  }
  auto request = request_again(plan, telemetry);
  std::function<Result<planner::BuiltPlan>()> pass = [parts, model = std::move(*model), request,
                                                      gone] {
    auto views = parts.views();
    views.telemetry.erase(gone);
    views.devices.erase(gone);
    std::erase(views.members, gone);
    return planner::build_plan(views, *parts.layer_ratios, model, request);
  };
  auto planning = runs::on_pool<planner::BuiltPlan>({}, std::move(pass));
  auto built = co_await std::move(planning);
  if (!built) {
    parts.output.to_errors(fmt::format(
        "tavrin: the model cannot be placed over the members left: {}\n", built.error().message));
    co_return std::nullopt;
  }
  built->plan.standby_waits = plan.standby_waits;
  co_return std::move(built->plan);
}

// Asks the direct addresses of each suspect whether a process is still behind them; those that
// all refuse put the device in `refused`. A device reached only through relays gives no evidence.
network::Task<void> ask_suspects(const DeviceWatchParts& parts, WatchMemory& memory,
                                 const std::vector<NodeId>& devices) {
  const auto& addresses = parts.peers.addresses();
  if (devices.empty() || !addresses) co_return;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& id : devices) {
    auto address = addresses->find(id);
    if (!address || address->direct.empty()) continue;
    if (co_await network::all_ports_refuse(executor, address->direct)) memory.refused.insert(id);
  }
}

// What starts a run of the checks: the tick, with its telemetry sweep; a notice of the service (a
// leave); or the look between ticks for a device that stopped, which goes on only when a stage
// device is silent to the cluster log.
enum class Checks { tick, notice, silence };

// One run of the checks.
network::Task<void> run_checks(DeviceWatchParts parts, WatchMemory& memory, Checks checks) {
  if (!parts.log->leads()) co_return;
  auto plan = parts.board.current();
  if (!plan) co_return;
  const auto now = WatchClock::now();
  note_plan(memory, *plan, now);
  note_unheard(memory, *plan, parts.log->quiet_ms(), parts.self);
  if (checks == Checks::silence && memory.unheard.empty()) co_return;
  if (memory.gossip_due >= kGossipEveryTicks) {
    memory.gossip_due = 0;
    co_await parts.gossip_plan(*plan);
  }
  const auto telemetry = parts.telemetry->copy();
  const std::int64_t now_ms = now_unix_ms();
  const bool tick = checks == Checks::tick;
  if (tick) {
    count_strikes(memory.strikes, telemetry);
    note_restarts(memory, *plan, telemetry, now);
    co_await ask_suspects(parts, memory,
                          suspects(memory, *plan, telemetry, parts.self, now, now_ms));
    update_pending(memory, *plan, telemetry, *parts.peers.members(), now, now_ms);
    if (auto calm = take_calm_device(memory, now)) {
      auto next = replan_with_everyone(parts, *plan, telemetry);
      if (next && named_by_stage(*next, *calm)) {
        parts.output.to_errors(
            fmt::format("tavrin: {} has been calm for {} s and takes a share again: plan {}\n",
                        calm->short_text(), kCalmBeforeShare.count(), next->version));
        co_await submit_plan(parts, *next);
        co_return;
      }
    }
  }
  if (tick) {
    if (auto back = take_restarted_device(memory, *plan, telemetry, now, now_ms)) {
      auto next = replan_with_everyone(parts, *plan, telemetry);
      if (next && named_by_stage(*next, *back)) {
        parts.output.to_errors(
            fmt::format("tavrin: {} has its engine back and takes a share again: plan {}\n",
                        back->short_text(), next->version));
        co_await submit_plan(parts, *next);
        co_return;
      }
    }
  }
  // Hand-offs follow the strikes, which only the tick counts.
  if (checks != Checks::silence) {
    const auto devices = parts.views ? parts.views().devices : std::map<NodeId, v1::DeviceInfo>{};
    if (auto next = hand_over_unavailable(memory, telemetry, devices, *plan, parts.output)) {
      name_maker(*next, parts, telemetry, std::nullopt);
      co_await submit_plan(parts, *next);
      co_return;
    }
  }
  auto departure =
      find_departure(memory, *plan, *parts.peers.members(), telemetry, parts.self, now, now_ms);
  if (!departure) co_return;
  if (auto next = replace_departed(memory, *plan, *departure, now, parts.output)) {
    name_maker(*next, parts, telemetry, departure->device);
    co_await submit_plan(parts, *next);
    co_return;
  }
  // No backup holds the model without the device: the model is planned again over the members
  // left, whichever leader made the plan it replaces.
  if (!replan_due(memory, now)) co_return;
  memory.replanned_at = now;
  auto planning = replan_without(parts, *plan, departure->device, telemetry);
  auto next = co_await std::move(planning);
  if (!next || named_by_stage(*next, departure->device)) co_return;
  if (parts.board.current().value_or(v1::PlacementPlan{}).version != plan->version) co_return;
  parts.output.to_errors(
      fmt::format("tavrin: {} left ({}): plan {} places the model over the members left\n",
                  departure->device.short_text(), departure->reason, next->version));
  co_await submit_plan(parts, *next);
}

}  // namespace

namespace {

class ClusterPlanLog final : public PlanLog {
 public:
  explicit ClusterPlanLog(std::shared_ptr<log::ClusterLog> log) : log_(std::move(log)) {}
  bool leads() const override { return log_->is_leader(); }
  std::map<NodeId, std::int64_t> quiet_ms() const override {
    std::map<NodeId, std::int64_t> out;
    const auto& raft = log_->raft();
    if (!raft || raft->stopped()) return out;
    const auto status = raft->status();
    for (const auto& [raft_id, node] : status.membership.membership.nodes) {
      auto id = network::parse_node_id(node.addr);
      auto q = status.quiet_ms.find(raft_id);
      if (id && q != status.quiet_ms.end())
        out.insert_or_assign(*id, static_cast<std::int64_t>(q->second));
    }
    return out;
  }
  network::Task<std::optional<std::string>> write_plan(v1::PlacementPlan plan) override {
    auto log = log_;
    auto command = consensus::state::sign_plan(log->parts().node_key, plan.encode_to_bytes());
    co_return co_await log->write(std::move(command));
  }

 private:
  std::shared_ptr<log::ClusterLog> log_;
};

}  // namespace

std::shared_ptr<PlanLog> cluster_plan_log(std::shared_ptr<log::ClusterLog> log) {
  if (!log) return nullptr;
  return std::make_shared<ClusterPlanLog>(std::move(log));
}

network::Task<void> device_watch_task(DeviceWatchSource source, std::chrono::milliseconds tick) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<status::EventReceiver> events;
  {
    auto parts = source();
    if (!parts) co_return;
    events = parts->events->subscribe(executor);
  }
  WatchMemory memory = fresh_watch_memory(WatchClock::now());
  asio::steady_timer timer(executor);
  auto next_tick = WatchClock::now();  // the first tick at once
  auto next_look = next_tick + kSilenceCheck;
  for (;;) {
    const auto due = std::min(next_tick, next_look);
    timer.expires_at(due);
    boost::system::error_code ec;
    auto woken = co_await (events->next() ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    Checks checks = Checks::notice;
    if (woken.index() == 0) {
      const auto& e = std::get<0>(woken);
      if (!e) co_return;  // the service stopped
      if (!note_notice(memory, *e)) continue;
    } else {
      if (ec) co_return;  // cancelled
      const auto now = WatchClock::now();
      memory.late = now - due;
      if (memory.late >= kStalledAfter) memory.awake_since = now;
      next_look = now + kSilenceCheck;
      if (now >= next_tick) {
        // A late tick is taken at once; the next one follows a whole tick later.
        next_tick = std::max(next_tick + tick, now);
        ++memory.gossip_due;
        checks = Checks::tick;
      } else {
        checks = Checks::silence;
      }
    }
    auto parts = source();
    if (!parts) co_return;
    co_await run_checks(std::move(*parts), memory, checks);
  }
}

}  // namespace tavrin::service::watches
