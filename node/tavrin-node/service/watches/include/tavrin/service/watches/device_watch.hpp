#pragma once
// The leader's watch of the devices of the cluster's plan. Once a second, while this node leads,
// it looks at the devices of the followed plan: a device that left, went silent or never opened
// its part is replaced by the plan's prepared backup; a device unfit on two checks in a row hands
// its layers on; in the mode that uses every device, a device calm for two minutes is planned in
// again. Between those checks it looks four times a second for a device that stopped as a whole
// (silent to the cluster log as well as in its telemetry). It also gossips the plan every five
// seconds. The decisions are plain functions of the
// watch's memory, the plan, a copy of the telemetry and the time; the task around them reads the
// parts it is lent, signs and writes the plans.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/plan.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/core/output.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/service/core/plan_board.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/planner/fitness.hpp"
#include "tavrin/service/planner/planner.hpp"
#include "tavrin/service/planner/views.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::watches {

using WatchClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kWatchTick{1};
inline constexpr std::uint32_t kGossipEveryTicks = 5;
inline constexpr std::int64_t kSilentAfterMs = 5000;
// A stage device whose telemetry (sent every second) is this late is asked whether its port still
// has a process behind it; when the port refuses, the device is gone at once rather than after
// kSilentAfterMs. A paused or busy device keeps its port and waits out the whole silence.
inline constexpr std::int64_t kSuspectAfterMs = 1500;
// A stage device whose telemetry is kSuspectAfterMs late and that the cluster log has not heard
// from for this long (the leader's heartbeats go out every 300 ms, and a member answers each one)
// has stopped as a whole, paused or hung with its computer: it is gone at once. A device that is
// merely busy still answers the heartbeats, late (a member swamped by questions was seen silent
// for up to 1.4 s), and waits out the whole silence.
inline constexpr std::int64_t kUnheardAfterMs = 1500;
// ... provided that the cluster log hears another member within this: when it hears nobody, the lag
// is this node's own (its loop behind, as under a crowd of questions). Where no other member is
// followed, the watch's own timer must not be kLagged late.
inline constexpr std::int64_t kHeardWithinMs = 500;
inline constexpr std::chrono::milliseconds kLagged{250};
// How often the watch looks for such a device between its checks.
inline constexpr std::chrono::milliseconds kSilenceCheck{250};
// A watch whose own timer came this late was stalled itself (its process paused or starved): what
// it holds of the others is as old as the stall, and no device counts as silent until
// kSuspectAfterMs after it.
inline constexpr std::chrono::milliseconds kStalledAfter{1000};
inline constexpr std::chrono::seconds kNeverOpenedAfter{180};
inline constexpr std::chrono::seconds kCalmBeforeShare{120};
inline constexpr std::chrono::seconds kDepartureGrace{10};
inline constexpr std::chrono::seconds kFirstExclusion{600};
inline constexpr std::uint32_t kStrikesToHandOn = 2;
// Between two plans over the members left after a departure that no backup covers.
inline constexpr std::chrono::seconds kReplanSpacing{5};
// How long a device whose window went on while its engine restarted waits before it is planned in
// again, once its engine no longer restarts.
inline constexpr std::chrono::seconds kRestartCalm{10};
// How long a stage's engine may be started again before its window goes on: its first tries (after
// 1 and 2 s) and their loads fit, so a re-plan does not race a restart that is about to succeed.
inline constexpr std::chrono::seconds kRestartPatience{15};

// A device kept out of re-admission after its part never opened.
struct Exclusion {
  std::uint32_t count = 0;
  WatchClock::time_point until{};
};

// What the watch keeps for its life (nothing of it is stored).
struct WatchMemory {
  std::set<NodeId> left;     // devices that said they leave
  std::set<NodeId> refused;  // devices whose port refused since their last telemetry
  // Stage devices that the cluster log has not heard from for kUnheardAfterMs, with how long.
  std::map<NodeId, std::int64_t> unheard;
  std::map<NodeId, std::uint32_t> strikes;  // consecutive checks that found the device unfit
  // Devices waiting to take a share again, with the moment from which they have been calm.
  std::map<NodeId, std::optional<WatchClock::time_point>> pending;
  std::map<NodeId, Exclusion> excluded;
  // Stage devices whose engine of the plan is being started again, with the moment this was first
  // seen.
  std::map<NodeId, WatchClock::time_point> restart_seen;
  // Devices whose window went on while their engine restarted, with the moment it did.
  std::map<NodeId, WatchClock::time_point> restarting;
  std::optional<WatchClock::time_point> replanned_at;  // the last plan over the members left
  planner::LastWarning notice;  // the last "no backup" line: (plan version, device)
  std::uint64_t seen_version = 0;
  WatchClock::time_point seen_at{};
  WatchClock::time_point started{};
  WatchClock::time_point awake_since{};  // the watch's start, or the end of its last stall
  WatchClock::duration late{};           // how late the watch's last timer came
  std::uint32_t gossip_due = 0;          // ticks since the plan was last gossiped
};

WatchMemory fresh_watch_memory(WatchClock::time_point now);

// Takes a notice of the service: telemetry from a device takes it out of `left` and `refused`, a
// leave message puts it in `left`. True when the checks run at once (a leave), false for any other
// notice.
bool note_notice(WatchMemory& memory, const status::ServiceEvent& notice);

// Notes when a plan version was first seen.
void note_plan(WatchMemory& memory, const v1::PlacementPlan& plan, WatchClock::time_point now);

// Raises the strike count of every device of the copy that is unfit, and sets that of every other
// device of the copy back to 0; devices absent from the copy keep theirs.
void count_strikes(std::map<NodeId, std::uint32_t>& strikes,
                   const std::map<NodeId, v1::Telemetry>& telemetry);

bool is_excluded(const WatchMemory& memory, const NodeId& device, WatchClock::time_point now);

// The devices waiting for a share: in EveryDevice mode every fresh member outside the plan joins
// them; excluded and planned devices leave; a struck device's calm restarts.
void update_pending(WatchMemory& memory, const v1::PlacementPlan& plan,
                    const std::map<NodeId, v1::Telemetry>& telemetry,
                    const network::MemberSet& members, WatchClock::time_point now,
                    std::int64_t now_ms);

// The first waiting device calm for two minutes, taken out of `pending`; none when none is.
std::optional<NodeId> take_calm_device(WatchMemory& memory, WatchClock::time_point now);

// The hand-off of the first device (the head included) unfit on two checks in a row whose layers
// a backup can take (for its owner's load, only members of other computers can): the backup plan
// that takes over, with the device waiting for a share again; none otherwise. Its lines go to the
// output's error stream.
std::optional<v1::PlacementPlan> hand_over_unavailable(
    WatchMemory& memory, const std::map<NodeId, v1::Telemetry>& telemetry,
    const std::map<NodeId, v1::DeviceInfo>& devices, const v1::PlacementPlan& plan,
    const core::Output& output);

// A stage device that is gone, and why.
struct Departure {
  NodeId device;
  std::string reason;
};

// Whether the device's telemetry says its engine of `plan_version` is being started again.
bool engine_restarting(const v1::Telemetry& telemetry, std::uint64_t plan_version);

// Notes, on a telemetry sweep, since when each stage device has had no stage of the plan open while
// its engine is started again; a device that is back, or not restarting, is forgotten.
void note_restarts(WatchMemory& memory, const v1::PlacementPlan& plan,
                   const std::map<NodeId, v1::Telemetry>& telemetry, WatchClock::time_point now);

// Keeps in `unheard` the stage devices other than `self` that the cluster log has not heard from
// for kUnheardAfterMs while it hears another member within kHeardWithinMs (or, following no other
// member, while the watch's last timer was not kLagged late), from `quiet`: how long since it
// heard from each member it follows, in milliseconds.
void note_unheard(WatchMemory& memory, const v1::PlacementPlan& plan,
                  const std::map<NodeId, std::int64_t>& quiet, const NodeId& self);

// The stage devices other than `self`, once the grace after the watch's start has passed, whose
// telemetry is more than kSuspectAfterMs late, whose port has not refused yet and that the cluster
// log still hears (one it does not hear has stopped, and goes without the question): those whose
// port is to be asked.
std::vector<NodeId> suspects(const WatchMemory& memory, const v1::PlacementPlan& plan,
                             const std::map<NodeId, v1::Telemetry>& telemetry, const NodeId& self,
                             WatchClock::time_point now, std::int64_t now_ms);

// The first stage (in order) whose device left or is no member; else the first whose device said
// that its part of the plan cannot run there (a fault of the plan's version with no stage of it
// open, neither fetching nor starting its engine again) or whose telemetry is kSuspectAfterMs late
// while the cluster log does not hear from it, or, once the grace after the watch's start has
// passed, sent no telemetry, went silent (for kSilentAfterMs, or kSuspectAfterMs once its port
// refused), never opened its part, or has had no stage open while its engine is started again for
// kRestartPatience. No device counts as silent while the watch is not kSuspectAfterMs past a stall
// of its own.
std::optional<Departure> find_departure(const WatchMemory& memory, const v1::PlacementPlan& plan,
                                        const network::MemberSet& members,
                                        const std::map<NodeId, v1::Telemetry>& telemetry,
                                        const NodeId& self, WatchClock::time_point now,
                                        std::int64_t now_ms);

// How long a device stays out after its `count`-th exclusion: 600 s, doubled up to 4,800 s.
WatchClock::duration exclusion_length(std::uint32_t count);

// The backup plan that takes over from a departed device (its version one above the plan's, no
// backups of its own; a device whose part never opened is excluded for a while, one whose engine
// restarts or whose part could not run waits to be planned in again), or none with the "no backup"
// line said once per plan version and device. Its lines go to the error stream of `output`.
std::optional<v1::PlacementPlan> replace_departed(WatchMemory& memory,
                                                  const v1::PlacementPlan& plan,
                                                  const Departure& departure,
                                                  WatchClock::time_point now,
                                                  const core::Output& output);

// Whether a plan over the members left is tried now: none was in the last five seconds.
bool replan_due(const WatchMemory& memory, WatchClock::time_point now);

// The first device whose window went on while its engine restarted that is back: its telemetry
// fresh, its engine no longer restarting, not unfit, and ten seconds past the hand-off; taken out
// of `restarting`. Devices the plan names again leave `restarting` quietly.
std::optional<NodeId> take_restarted_device(WatchMemory& memory, const v1::PlacementPlan& plan,
                                            const std::map<NodeId, v1::Telemetry>& telemetry,
                                            WatchClock::time_point now, std::int64_t now_ms);

// The cluster log as the watch uses it: whether this node leads, how long since the log heard from
// each member that it follows (in milliseconds), and the write of a plan signed with this node's
// key.
class PlanLog {
 public:
  virtual ~PlanLog() = default;
  virtual bool leads() const = 0;
  virtual std::map<NodeId, std::int64_t> quiet_ms() const = 0;
  // None when the plan was written, else why not.
  virtual network::Task<std::optional<std::string>> write_plan(v1::PlacementPlan plan) = 0;
};

// The cluster log's own; none without the cluster log.
std::shared_ptr<PlanLog> cluster_plan_log(std::shared_ptr<log::ClusterLog> log);

// What one run of the checks reads and writes of the running service.
struct DeviceWatchParts {
  NodeId self;
  std::shared_ptr<PlanLog> log;
  core::PlanBoard board;
  std::shared_ptr<status::EventChannel> events;
  std::shared_ptr<const status::Named<std::map<NodeId, v1::Telemetry>>> telemetry;
  // The members, and the addresses whose ports are asked (none: no port is asked).
  core::Peers peers;
  std::shared_ptr<store::ModelStore> models;  // none: no model is planned again here
  std::shared_ptr<planner::LayerRatios> layer_ratios;
  core::Output output;
  // Copies of the service's views, as a planning pass reads them.
  std::function<planner::PlanningViews()> views;
  // Gossips the plan to the devices that do not keep the log.
  std::function<network::Task<void>(v1::PlacementPlan)> gossip_plan;
};

// The parts for one run of the checks at a time, while the service lives, on a device that runs
// the cluster log; none otherwise. Between runs the watch holds nothing of the service.
using DeviceWatchSource = std::function<std::optional<DeviceWatchParts>()>;

// The task: on a device that runs the cluster log; it ends when the service's events close or the
// service is gone.
network::Task<void> device_watch_task(DeviceWatchSource source,
                                      std::chrono::milliseconds tick = kWatchTick);

}  // namespace tavrin::service::watches
