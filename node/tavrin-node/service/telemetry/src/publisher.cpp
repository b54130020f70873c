// The telemetry publisher: the device announcement, the telemetry record, the loop that drives
// them, and the step that puts the governing budget in force.
#include "tavrin/service/telemetry/publisher.hpp"

#include <cmath>
#include <cstdio>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "tavrin/common/time.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/budget_text.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/platform/local_time.hpp"

namespace tavrin::service::telemetry {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
}  // namespace

// The wall clock is read once, and both the Unix time and the local calendar time come from that
// reading, so they describe the same instant. The steady time is a separate reading, used for ages
// and intervals that a change of the wall clock must not disturb.
Moment moment_now() {
  Moment m;
  m.steady = Clock::now();
  const auto wall = std::chrono::system_clock::now();
  m.unix_ms = unix_ms_of(wall);
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  m.local = platform::local_time(t);
  return m;
}

// Decides both whether effective_budget puts a candidate in force and whether announce_device
// announces again. A field left out of this comparison could change without either of them
// noticing.
bool same_budget(const Budget& a, const Budget& b) {
  // Two absent budgets are equal, and an absent one differs from any present one, even one that
  // sets no limits.
  if (!a || !b) return a.has_value() == b.has_value();
  // Field by field; a share that is not a number equals another such share, so that such a
  // budget is not taken for a new one on every comparison.
  const bool share =
      a->gpu_share == b->gpu_share || (std::isnan(a->gpu_share) && std::isnan(b->gpu_share));
  return share && a->memory_bytes == b->memory_bytes && a->cpu_cores == b->cpu_cores &&
         a->paused == b->paused && a->keep_gpu == b->keep_gpu && a->hold_gpu == b->hold_gpu &&
         a->hours == b->hours;
}

// Gives the part of the GPUs on offer, from 0 to 1. A kept GPU, a pause or an hour outside the
// budget comes first and gives 0 whatever the share says. Otherwise a share of 0.5 gives 0.5 and
// one of 1.7 is capped at 1.
double gpu_share_factor(const Budget& budget, const std::tm& local) {
  if (!budget) return 1;
  if (budget->keep_gpu || budget->paused || !device::in_budget_hours(*budget, local)) return 0;
  // A share of zero, below zero or not a number fails this test and counts as no limit, so it
  // gives 1 rather than 0.
  if (budget->gpu_share > 0) return std::min<double>(budget->gpu_share, 1.0);
  return 1;
}

namespace {

// A product in double precision as whole bytes: negative (or not a number) gives 0, 2^64 or
// more the largest count.
std::uint64_t whole_bytes(double v) {
  // Written as a negated comparison because every comparison with a NaN is false; `v <= 0` would
  // let it through to the cast.
  if (!(v > 0)) return 0;
  // The bound is 2^64 itself, since UINT64_MAX has no exact double. Casting a value at or beyond
  // it would be undefined behaviour, so this test has to precede the cast.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

bool is_cpu(const v1::Accelerator& a) { return a.backend == v1::BACKEND_CPU; }

Budget copy_budget(const protocol::Optional<v1::Budget>& b) {
  return b.has_value() ? Budget(*b) : std::nullopt;
}

}  // namespace

std::vector<v1::Accelerator> accelerators_under_budget(
    const std::vector<v1::Accelerator>& found_gpus, const std::vector<v1::Accelerator>& announced,
    double share, std::uint64_t largest_gpu_memory) {
  std::vector<v1::Accelerator> out;
  for (const auto& gpu : found_gpus) {
    if (is_cpu(gpu)) continue;
    v1::Accelerator offer = gpu;
    // When the largest GPU's memory is known, the share is taken of that figure and capped by each
    // GPU's own size. With a largest of 16 GiB and a share of 0.5, the limit is 8 GiB, so a 6 GiB
    // GPU still offers all 6. Without the figure, the same GPU would offer 3.
    if (largest_gpu_memory > 0 && share > 0)
      offer.memory_bytes =
          std::min(gpu.memory_bytes, whole_bytes(share * static_cast<double>(largest_gpu_memory)));
    else
      offer.memory_bytes = whole_bytes(share * static_cast<double>(gpu.memory_bytes));
    out.push_back(std::move(offer));
  }
  for (const auto& a : announced)
    if (is_cpu(a)) out.push_back(a);
  return out;
}

// This query also ends the state: the flag stays up while a stage still runs here and is lowered
// by the first call that finds none. With no stage source the list counts as empty.
bool handing_away_check(const TelemetryParts& parts) {
  if (!parts.handing_away.load()) return false;
  const bool runs_stage = parts.stages && !parts.stages().empty();
  if (runs_stage) return true;
  parts.handing_away.store(false);
  return false;
}

// Each call hands the counters to a load record that works on the difference from its previous
// update. It therefore belongs once in a pass, as a second call would measure an almost empty
// interval. Without a record of its own in the parts, the process-wide one is used.
std::vector<v1::StageLoad> stage_loads(const TelemetryParts& parts,
                                       std::chrono::steady_clock::time_point now) {
  const WorkCounters counters = parts.work ? parts.work() : ring_work_counters();
  const auto reading = (parts.recent ? *parts.recent : process_stage_loads()).update(counters, now);
  return apply_stage_loads(parts.stages ? parts.stages() : std::vector<v1::StageLoad>{}, reading,
                           parts.gpu_layers_loaded ? parts.gpu_layers_loaded() : std::nullopt);
}

Publisher::Publisher(TelemetryParts parts, v1::DeviceInfo device,
                     std::chrono::milliseconds interval, std::unique_ptr<Machine> machine,
                     const Moment& start)
    : parts_(std::move(parts)),
      announced_(std::move(device)),
      link_age_limit_(5 * interval + std::chrono::seconds(2)),
      machine_(std::move(machine)) {
  // Set before the token baseline below is read. tokens_today also calls this function without
  // testing it, so it must not stay empty.
  if (!parts_.work) parts_.work = ring_work_counters;
  tokens_year_ = start.local.tm_year;
  tokens_yday_ = start.local.tm_yday;
  // Tokens counted before the publisher started are left out of today's figure.
  tokens_at_day_start_ = parts_.work().tokens;
}

// Compares the present state with announced_, the last description sent, and returns a new one or
// nothing. A change that must go out in this pass raises ticks_ to kAnnounceEvery, which defeats
// the early return in step 9. A device missing from the status table is announced too, so the
// first description does not wait for the count.
std::optional<v1::DeviceInfo> Publisher::announce_device(bool woke_by_announce, const Moment& now) {
  // 1. The endpoint's addresses now.
  const EndpointAddresses addresses = parts_.addresses ? parts_.addresses() : EndpointAddresses{};
  std::vector<std::string> direct;
  for (const auto& a : addresses.direct)
    if (!a.address().is_unspecified()) direct.push_back(network::socket_addr_text(a));
  const std::string relay = addresses.relays.empty() ? std::string() : addresses.relays.front();
  // 2-3. The budget, the app's version and an update being installed.
  const Budget budget = parts_.budget.copy();
  const std::string app_version = parts_.app_version ? parts_.app_version() : std::string();
  const UpdateInstall updating =
      parts_.updating ? parts_.updating().value_or(UpdateInstall{}) : UpdateInstall{};
  // 4. A new office certificate is announced in this pass.
  const std::string certificate =
      parts_.office_certificate ? parts_.office_certificate() : std::string();
  // A new value is written into announced_ here, so the next pass finds it equal and does not
  // announce it again.
  if (certificate != announced_.office_certificate) {
    announced_.office_certificate = certificate;
    ticks_ = kAnnounceEvery;
  }
  // 5. So are new versions; a new since-time alone waits for the next announcement.
  if (app_version != announced_.app_version || updating.version != announced_.updating_to) {
    announced_.app_version = app_version;
    announced_.updating_to = updating.version;
    announced_.updating_since_unix_ms = updating.since_unix_ms;
    ticks_ = kAnnounceEvery;
  }
  // 6. And a re-measurement of the device: its accelerators and disk speed.
  if (auto remeasured = parts_.remeasured.take()) {
    // take() hands over a pending measurement, and both figures from it replace the announced ones
    // together.
    announced_.accelerators = remeasured->accelerators;
    announced_.measured_disk_read_mbps = remeasured->measured_disk_read_mbps;
    ticks_ = kAnnounceEvery;
  }
  // 7.
  ++ticks_;
  // 8. A new budget changes what the GPUs offer.
  const Budget announced_budget = copy_budget(announced_.budget);
  // Kept in a variable because step 9 needs the result as well, while announced_.budget itself is
  // not updated until step 10.
  const bool budget_same = same_budget(budget, announced_budget);
  if (!budget_same) {
    const double share = gpu_share_factor(budget, now.local);
    const std::uint64_t largest = parts_.largest_gpu_memory ? parts_.largest_gpu_memory() : 0;
    // The old announced list goes in as an argument to supply the processor entries, and is
    // replaced once the new list is complete.
    announced_.accelerators =
        parts_.found_gpus.with([&](const std::vector<v1::Accelerator>& found) {
          return accelerators_under_budget(found, announced_.accelerators, share, largest);
        });
  }
  // 9. Nothing to tell.
  if (!woke_by_announce && ticks_ < kAnnounceEvery && direct == announced_.direct_addresses &&
      relay == announced_.relay_url && budget_same &&
      parts_.status.devices.with([&](const auto& devices) { return devices.contains(parts_.id); }))
    return std::nullopt;
  // 10. Announce.
  ticks_ = 0;
  // The addresses may be moved from here because step 9 has finished comparing them.
  announced_.direct_addresses = std::move(direct);
  announced_.relay_url = relay;
  announced_.budget =
      budget ? protocol::Optional<v1::Budget>(*budget) : protocol::Optional<v1::Budget>();
  // The own table and the event listeners get the description before it is broadcast, so a failed
  // broadcast does not hold it back on this device. announced_ itself is kept as the baseline for
  // the next comparison.
  parts_.status.devices.with([&](auto& devices) { devices[parts_.id] = announced_; });
  parts_.events.send(status::event::Device{parts_.id, announced_});
  return announced_;
}

// Subtracts the counter's value at the start of the day: a baseline of 1000 and a counter of 1250
// give 250. The first call on another date moves the baseline to the present counter and so
// returns 0. The year is compared too, as a day number alone comes round again.
std::uint64_t Publisher::tokens_today(const Moment& now) {
  const std::uint64_t counter = parts_.work().tokens;
  if (now.local.tm_year != tokens_year_ || now.local.tm_yday != tokens_yday_) {
    tokens_year_ = now.local.tm_year;
    tokens_yday_ = now.local.tm_yday;
    tokens_at_day_start_ = counter;
  }
  // The counts are unsigned, so a counter below its baseline would wrap to a huge number; it gives
  // 0 instead.
  return counter >= tokens_at_day_start_ ? counter - tokens_at_day_start_ : 0;
}

// Works from its two arguments alone, without the publisher's state, because pass runs it on
// another thread. The total memory has to be read before the offered memory, which is computed
// from it.
MachineReading read_machine(Machine& machine, const ReadingAsk& ask) {
  MachineReading r;
  machine.refresh();
  r.owner_load = machine.owner_load();
  r.cpu_percent = machine.cpu_percent();
  r.memory_total = machine.memory_total();
  r.memory_available = machine.memory_available();
  r.thermal = machine.thermal();
  r.power = machine.power();
  // While the device is handing its work away, no offer is computed and the field keeps its
  // initial value.
  if (!ask.handing_away)
    r.memory_offered =
        machine.under_pressure(device::memory_offered_at(ask.budget, r.memory_total, ask.local));
  r.gpu = machine.gpu(ask.largest_gpu_memory);
  r.disk_free = machine.free_disk(ask.models);
  return r;
}

// Gathers what read_machine needs before the work changes threads. The budget and the local time
// are copies, so the whole reading is judged by one state. Calling it may also lower the
// handing-away flag.
ReadingAsk Publisher::reading_ask(const Moment& now) {
  ReadingAsk ask;
  ask.handing_away = handing_away_check(parts_);
  ask.budget = parts_.budget.copy();
  ask.local = now.local;
  ask.largest_gpu_memory = parts_.largest_gpu_memory ? parts_.largest_gpu_memory() : 0;
  ask.models = models::models_dir(parts_.data);
  return ask;
}

// Turns a finished reading into the record, adds the figures that come from the parts, then stores
// and sends it locally. Call it once per pass, because stage_loads and tokens_today both move
// their baselines.
v1::Telemetry Publisher::telemetry_of(const MachineReading& reading, const Moment& now) {
  v1::Telemetry t;
  // 1-2. The processor.
  t.owner_cpu_load = reading.owner_load;
  // The reading is in percent and the record holds a fraction: 75 becomes 0.75.
  t.cpu_load = static_cast<float>(reading.cpu_percent / 100.0);
  // 3. The links measured recently enough.
  parts_.status.links.with([&](const auto& links) {
    // With an interval of one second the age limit is 5 × 1 + 2 = 7 seconds. A link measured
    // exactly that long ago is already left out.
    for (const auto& [peer, link] : links)
      if (now.steady - link.measured < link_age_limit_) t.links.push_back(link.sample);
  });
  // 4-5.
  if (parts_.held) t.held = parts_.held();
  t.node = v1::NodeId{};
  t.node->ed25519_public_key.assign(parts_.id.bytes.begin(), parts_.id.bytes.end());
  t.unix_ms = now.unix_ms;
  // 6-8. Memory, heat, power, and the memory offered.
  t.memory_used_bytes = reading.memory_total > reading.memory_available
                            ? reading.memory_total - reading.memory_available
                            : 0;
  t.thermal = reading.thermal;
  if (reading.power) t.power = *reading.power;
  t.memory_offered_bytes = reading.memory_offered;
  // 9. The stages and the GPU.
  t.stages = stage_loads(parts_, now.steady);
  if (reading.gpu) t.gpu = *reading.gpu;
  // 10-13. Tokens, the plan's progress, the work accounting and the disk.
  t.tokens_today = tokens_today(now);
  // Each part of the progress is optional, and one that is absent leaves its field in the record
  // unset.
  const PlanProgress progress = parts_.progress ? parts_.progress() : PlanProgress{};
  if (progress.fetching) t.fetching = *progress.fetching;
  if (progress.fault) t.fault = *progress.fault;
  if (progress.probe) t.probe = *progress.probe;
  const LedgerTotals ledger = parts_.ledger ? parts_.ledger() : LedgerTotals{};
  t.layer_tokens = ledger.layer_tokens;
  t.standby_layer_tokens = ledger.standby_layer_tokens;
  t.disk_free_bytes = reading.disk_free;
  // 14.
  parts_.status.telemetry.with([&](auto& telemetry) { telemetry[parts_.id] = t; });
  parts_.events.send(status::event::Telemetry{parts_.id, t});
  return t;
}

Task<void> Publisher::broadcast(v1::GossipPayload payload) {
  if (!parts_.publish) co_return;
  try {
    co_await parts_.publish(std::move(payload));
  } catch (const boost::system::system_error& e) {
    // Rethrown so that cancellation reaches the loops instead of being taken for a failed
    // broadcast. Other system errors end here and are dropped. This handler has to come before the
    // general one, which would catch the abort as well.
    if (e.code() == asio::error::operation_aborted) throw;  // the task is being stopped
  } catch (const std::exception&) {
    // A failed broadcast is dropped: the telemetry goes out again next tick, the description
    // within 60 ticks.
  }
}

// The device description goes out before the telemetry of the same tick. A wake stops after the
// description, so it does not wait for a machine reading.
Task<void> Publisher::pass(bool woke_by_announce, Moment now) {
  if (auto device = announce_device(woke_by_announce, now)) {
    v1::GossipPayload payload;
    payload.set_device(std::move(*device));
    co_await broadcast(std::move(payload));
  }
  if (woke_by_announce) co_return;
  // The computer is read on the publisher's own thread; what it read outlives a pass stopped
  // meanwhile.
  auto figures = std::make_shared<MachineReading>();
  // The request is built here, on the calling side, while the lambda's body runs on the reading
  // thread. The lambda holds its own copies of the machine handle and of the pointer to the
  // figures, so neither depends on this coroutine's frame.
  auto reading = readings_.run([machine = machine_, ask = reading_ask(now), figures] {
    *figures = read_machine(*machine, ask);
  });
  // The figures may be read only after this wait, since until then the other thread may still be
  // writing them.
  co_await std::move(reading);
  v1::GossipPayload payload;
  payload.set_telemetry(telemetry_of(*figures, now));
  co_await broadcast(std::move(payload));
}

Task<void> run_telemetry_publisher(TelemetryParts parts, v1::DeviceInfo device,
                                   std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  // An interval of zero or less would never move next_tick ahead of the clock, and the tick loop
  // would run without a pause.
  interval = std::max(interval, std::chrono::milliseconds(1));
  auto& announce = parts.announce;
  Publisher publisher(std::move(parts), std::move(device), interval, this_machine(), moment_now());
  // The ticks keep their schedule: an announce wake does not move it, and ticks missed while a
  // pass ran late come at once, one pass each.
  auto ticks = [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Starting at the present time makes the first pass run without a wait.
    auto next_tick = Clock::now();
    for (;;) {
      if (Clock::now() < next_tick) {
        timer.expires_at(next_tick);
        boost::system::error_code ec;
        // The timer's error goes into ec instead of being thrown, so a cancelled wait ends the
        // loop through the check below.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) co_return;
      }
      // Counted from the schedule, not from the clock. With a one-second interval, a pass that
      // starts at 0 and ends at 3.4 seconds is followed at once by the ticks due at 1, 2 and 3,
      // and the next wait is for 4.
      next_tick += interval;
      co_await publisher.pass(false, moment_now());
    }
  };
  // An announce wake is answered at once, also while a tick's pass waits for a slow reading of
  // the computer (which may keep the ticks behind their schedule for as long as it is slow).
  auto wakes = [&]() -> Task<void> {
    for (;;) {
      co_await announce.wait();
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return;
      co_await publisher.pass(true, moment_now());
    }
  };
  // Both loops run on the one publisher and can alternate wherever a pass waits. When either of
  // them returns, the operator cancels the other and waits for it, so the publisher and the
  // lambdas outlive both.
  co_await (ticks() || wakes());
}

std::string budget_changed_line(bool by_group, const Budget& old_budget, const Budget& new_budget) {
  return fmt::format("The budget changed, as {} sets it: {} \u2192 {}.\n",
                     by_group ? "its group" : "this device",
                     device::describe_budget(old_budget ? &*old_budget : nullptr),
                     device::describe_budget(new_budget ? &*new_budget : nullptr));
}

// The group's budget governs while there is a group; without one, the budget stored in the data
// folder does. Nothing is printed and no wake is raised when the candidate equals the one in
// force.
void effective_budget(status::Named<Budget>& budget, status::Announce& announce,
                      const std::filesystem::path& data, const consensus::state::Group* group,
                      const std::function<void(std::string_view)>& to_person) {
  const Budget candidate =
      group ? Budget(device::decode_budget_or_default(group->budget)) : device::read_budget(data);
  // Budget is itself optional, so there are two levels here: an empty outer value means nothing
  // changed, while an empty inner one means the device had no budget before.
  std::optional<Budget> old;
  // Comparing and replacing happen in one `with` call, so no other access through it falls between
  // them. The message is written after the call has ended.
  budget.with([&](Budget& current) {
    if (same_budget(current, candidate)) return;
    old = std::exchange(current, candidate);
  });
  if (!old) return;
  const std::string line = budget_changed_line(group != nullptr, *old, candidate);
  if (to_person) {
    to_person(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // Raised after the new budget is in force, so the pass it wakes copies that budget and announces
  // it.
  announce.raise();
}

}  // namespace tavrin::service::telemetry
