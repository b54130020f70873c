// The tray's reading of a cluster snapshot and the texts and budgets it makes from it.
#include "tavrin/desktop/core/tray_status.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace tavrin::desktop::core {
namespace {

// Turns a cluster snapshot into what the tray shows and what its menu sends back.
// status_from_snapshot() picks out this device's entries by public key; the text functions and
// current_share_level() read the resulting TrayStatus. pause_budget() and share_budget() start
// from the budget in it, so fields they do not change go back to the agent as they came.
const tavrin::Bytes& key_of(const protocol::Optional<v1::NodeId>& id) {
  return id.value_or_default().ed25519_public_key;
}

}  // namespace

TrayStatus status_from_snapshot(const v1::ClusterSnapshot& snapshot) {
  const tavrin::Bytes& me = key_of(snapshot.this_node);
  TrayStatus out;
  out.in_cluster = !snapshot.id.value_or_default().ed25519_public_key.empty();
  out.members = snapshot.devices.size();
  for (const auto& device : snapshot.devices) {
    if (key_of(device.id) != me) continue;
    out.name = device.name;
    out.budget = device.budget.value_or_default();
    out.memory_total = device.memory_total_bytes;
    out.cores_total = device.cpu_cores;
    break;
  }
  for (const auto& t : snapshot.telemetry) {
    if (key_of(t.node) != me) continue;
    float busy = 0;
    // The busiest stage stands for the device. NaN is skipped, and with no stages the value stays
    // 0.
    for (const auto& stage : t.stages)
      if (!std::isnan(stage.busy_fraction)) busy = std::max(busy, stage.busy_fraction);
    out.busy = std::clamp(busy, 0.0f, 1.0f);
    break;
  }
  // The first plan with a stage on this device decides, even if it names no model.
  for (const auto& plan : snapshot.plans) {
    const bool mine = std::any_of(plan.stages.begin(), plan.stages.end(),
                                  [&](const v1::Stage& s) { return key_of(s.node) == me; });
    if (!mine) continue;
    if (plan.model.has_value()) out.model = plan.model->name;
    break;
  }
  out.paused = out.budget.paused;
  return out;
}

std::uint32_t busy_percent(float busy) {
  const float p = std::round(busy * 100.0f);
  // Written this way round so that NaN gives 0 as well. 0.126 gives 13.
  if (!(p > 0)) return 0;
  if (p >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(p);
}

std::string status_line(const TrayStatus& status) {
  // The order sets what wins: no cluster hides a pause, and a pause hides the model.
  if (!status.in_cluster) return "In no cluster yet: open Tavrin to create one or join one";
  if (status.paused) return "Sharing is paused";
  if (!status.model) {
    // Also keeps members - 1 from wrapping round when the snapshot lists no devices.
    if (status.members < 2) return "Ready";
    return fmt::format("Ready, with {} other devices", status.members - 1);
  }
  return fmt::format("Helping run {}, {} % busy", *status.model, busy_percent(status.busy));
}

std::string status_tooltip(const TrayStatus& status) {
  if (!status.name.empty())
    return fmt::format("{} on {}: {}", kProductName, status.name, status_line(status));
  return fmt::format("{}: {}", kProductName, status_line(status));
}

std::string starting_tooltip() { return fmt::format("{}: starting", kProductName); }

std::string no_answer_tooltip(std::string_view error) {
  return fmt::format("{}: the agent does not answer ({})", kProductName, error);
}

std::string agent_failed_tooltip(std::string_view cause) {
  return fmt::format("{}: the agent did not start: {}", kProductName, cause);
}

std::optional<std::size_t> current_share_level(const TrayStatus& status) {
  // Without a known total or a set budget there is no share to compare, and no level is marked.
  if (status.memory_total == 0 || status.budget.memory_bytes == 0) return std::nullopt;
  const double share =
      static_cast<double>(status.budget.memory_bytes) / static_cast<double>(status.memory_total);
  // Levels match within 0.05, since stored bytes rarely hit a fraction exactly: 480 of 1000 bytes
  // is 0.48 and still counts as a level of 0.5.
  for (std::size_t i = 0; i < MENU_SHARE_LEVELS.size(); ++i)
    if (std::fabs(static_cast<double>(MENU_SHARE_LEVELS[i].fraction) - share) < 0.05) return i;
  return std::nullopt;
}

v1::Budget pause_budget(const TrayStatus& status) {
  v1::Budget b = status.budget;
  // Flips the state last read from the agent, so a stale status can send the state the agent
  // already has.
  b.paused = !status.paused;
  return b;
}

v1::Budget share_budget(const TrayStatus& status, float fraction) {
  v1::Budget b = status.budget;
  const double memory = static_cast<double>(status.memory_total) * fraction;
  // The bounds come before the cast, because casting a double outside the 64-bit range is
  // undefined.
  if (!(memory > 0))
    b.memory_bytes = 0;
  else if (memory >= 18446744073709551615.0)
    b.memory_bytes = std::numeric_limits<std::uint64_t>::max();
  else
    b.memory_bytes = static_cast<std::uint64_t>(memory);
  // Half of 3 cores is 1.5 and rounds to 2. At least one core is kept, however small the share.
  const double cores = std::round(static_cast<double>(status.cores_total) * fraction);
  const double held = std::clamp(cores, 1.0, 4294967295.0);
  b.cpu_cores = static_cast<std::uint32_t>(held);
  return b;
}

}  // namespace tavrin::desktop::core
