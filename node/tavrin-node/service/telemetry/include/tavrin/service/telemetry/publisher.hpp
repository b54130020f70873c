#pragma once
// The telemetry publisher: once per interval it measures this device and publishes its
// `Telemetry`; it announces the device's description (`DeviceInfo`) when something in it changed,
// when this node's own entry is missing from the device table, or every 60 ticks at the latest.
// It reads the service's views and values through `TelemetryParts`, so that it knows nothing of
// the service itself; what belongs to features that are not there yet comes from functions that
// give the empty value when unset. `effective_budget` puts the device's or its group's budget in
// force and wakes the publisher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/membership.hpp"
#include "tavrin/v1/telemetry.hpp"

#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/status/events.hpp"
#include "tavrin/service/status/named.hpp"
#include "tavrin/service/status/views.hpp"
#include "tavrin/service/telemetry/machine.hpp"
#include "tavrin/service/telemetry/measurements.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::telemetry {

template <class T>
using Task = boost::asio::awaitable<T>;

// The endpoint's addresses as it reports them now.
struct EndpointAddresses {
  std::vector<network::SocketAddr> direct;
  std::vector<std::string> relays;  // relay addresses (URLs)
};

// An update being installed: its version and since when.
struct UpdateInstall {
  std::string version;
  std::int64_t since_unix_ms = 0;
};

// The window download, the plan fault and the last layer probe, read together (their owners
// take "fetching", "fault" and "probe" in that order and release them in the reverse).
struct PlanProgress {
  std::optional<v1::ModelFetch> fetching;
  std::optional<v1::PlanFault> fault;
  std::optional<v1::LayerProbe> probe;
};

// The work accounting's running totals.
struct LedgerTotals {
  std::uint64_t layer_tokens = 0;
  std::uint64_t standby_layer_tokens = 0;
};

using Budget = std::optional<v1::Budget>;

// What the publisher reads and writes of the service. The references stay valid while `owner`
// is held.
struct TelemetryParts {
  NodeId id;
  std::filesystem::path data;  // the data folder; the models folder is found from it
  status::StatusPart& status;
  status::Announce& announce;
  status::EventChannel& events;
  status::Named<Budget>& budget;
  status::Named<std::vector<v1::Accelerator>>& found_gpus;
  status::Named<std::optional<v1::DeviceInfo>>& remeasured;
  std::atomic<bool>& handing_away;  // the budget was lowered under a running stage
  std::shared_ptr<const void> owner{};

  std::function<EndpointAddresses()> addresses{};
  // Signs the payload with this node's key and broadcasts it on the members' topic; unset: nothing
  // is broadcast.
  std::function<Task<void>(v1::GossipPayload)> publish{};
  // The largest total memory of any GPU found since the process started; unset: 0.
  std::function<std::uint64_t()> largest_gpu_memory{};
  // The ring's work counters; unset: the process-wide ones.
  std::function<WorkCounters()> work{};
  // The stage-load record; null: the process-wide one.
  StageLoadRecord* recent = nullptr;
  // What features own that may not be there; each unset one gives the empty value.
  std::function<std::vector<v1::StageLoad>()> stages{};
  std::function<std::optional<std::uint32_t>()> gpu_layers_loaded{};
  std::function<PlanProgress()> progress{};
  std::function<std::vector<v1::HeldModel>()> held{};
  std::function<LedgerTotals()> ledger{};
  std::function<std::string()> app_version{};
  std::function<std::optional<UpdateInstall>()> updating{};
  std::function<std::string()> office_certificate{};
};

// The moment of one pass, from the three clocks the publisher reads.
struct Moment {
  std::chrono::steady_clock::time_point steady;
  std::int64_t unix_ms = 0;
  std::tm local{};
};
Moment moment_now();

inline constexpr std::uint32_t kAnnounceEvery = 60;  // ticks

// Whether two budgets are the same: both absent, or every field equal (the share as a float).
bool same_budget(const Budget& a, const Budget& b);

// The GPU share that a budget offers at `local`: 1 without a budget, 0 when it keeps the GPU, is
// paused or is outside its hours, else its share (1 for 0 or below, at most 1).
double gpu_share_factor(const Budget& budget, const std::tm& local);

// The announced accelerators under a budget: the found GPUs with their offered memory, then the
// processor entries of `announced` unchanged.
std::vector<v1::Accelerator> accelerators_under_budget(
    const std::vector<v1::Accelerator>& found_gpus, const std::vector<v1::Accelerator>& announced,
    double share, std::uint64_t largest_gpu_memory);

// Whether the budget was lowered under a running stage: while stages run, true; once none runs,
// the flag is cleared and the answer is false.
bool handing_away_check(const TelemetryParts& parts);

// The stage loads to publish: the stages this device runs, with the reading of the stage-load
// record against the work counters now.
std::vector<v1::StageLoad> stage_loads(const TelemetryParts& parts,
                                       std::chrono::steady_clock::time_point now);

// What a reading of the computer needs from the service, gathered on the service's loop.
struct ReadingAsk {
  bool handing_away = false;  // no memory is offered, whatever the computer has
  Budget budget;
  std::tm local{};
  std::uint64_t largest_gpu_memory = 0;
  std::filesystem::path models;  // the folder whose disk's free space is read
};

// The computer's figures of one pass, read away from the service's loop: every one of them reads
// the file system (the process table alone is hundreds of files), which on a busy computer takes
// seconds.
struct MachineReading {
  float owner_load = 0;
  double cpu_percent = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  v1::ThermalState thermal{};
  std::optional<v1::PowerState> power;
  std::uint64_t memory_offered = 0;
  std::optional<v1::GpuUse> gpu;
  std::uint64_t disk_free = 0;
};
MachineReading read_machine(Machine& machine, const ReadingAsk& ask);

// The publisher's state across passes and its two steps; the task drives it from a timer.
class Publisher {
 public:
  Publisher(TelemetryParts parts, v1::DeviceInfo device, std::chrono::milliseconds interval,
            std::unique_ptr<Machine> machine, const Moment& start);

  // The device announcement: the description to broadcast, or none when nothing asks for one.
  // Stores the description under this node's id and sends the device event when it announces.
  std::optional<v1::DeviceInfo> announce_device(bool woke_by_announce, const Moment& now);
  // What the next reading of the computer needs.
  ReadingAsk reading_ask(const Moment& now);
  // The telemetry of a reading of the computer, stored under this node's id and sent as the
  // telemetry event.
  v1::Telemetry telemetry_of(const MachineReading& reading, const Moment& now);
  // One whole pass, with the broadcasts; the computer is read on the publisher's own thread
  // while the caller's executor goes on with other work.
  Task<void> pass(bool woke_by_announce, Moment now);

  const v1::DeviceInfo& announced() const { return announced_; }
  std::uint32_t ticks() const { return ticks_; }
  std::chrono::milliseconds link_age_limit() const { return link_age_limit_; }

 private:
  std::uint64_t tokens_today(const Moment& now);
  Task<void> broadcast(v1::GossipPayload payload);

  TelemetryParts parts_;
  v1::DeviceInfo announced_;
  std::uint32_t ticks_ = 0;
  std::chrono::milliseconds link_age_limit_;
  // Shared with a reading in progress, which a pass cancelled while it runs does not stop.
  std::shared_ptr<Machine> machine_;
  int tokens_year_ = 0, tokens_yday_ = 0;
  std::uint64_t tokens_at_day_start_ = 0;
  ReadingThread readings_;  // last: its end waits for a reading under way
};

// The background task: a pass on every tick of `interval` (the first at once, missed ones at
// once after a late pass) and on every announce wake, a tick's pass under way or not; runs until
// cancelled.
Task<void> run_telemetry_publisher(TelemetryParts parts, v1::DeviceInfo device,
                                   std::chrono::milliseconds interval);

// Puts in force the budget that governs this device: its group's (a stored budget that does not
// decode counts as one with every field at its default), else its own file. When it differs from
// the one in force, tells the person of the change through `to_person` (standard output when
// none is given) and wakes the publisher.
void effective_budget(status::Named<Budget>& budget, status::Announce& announce,
                      const std::filesystem::path& data, const consensus::state::Group* group,
                      const std::function<void(std::string_view)>& to_person = {});
// The line printed when the budget changed.
std::string budget_changed_line(bool by_group, const Budget& old_budget, const Budget& new_budget);

}  // namespace tavrin::service::telemetry
