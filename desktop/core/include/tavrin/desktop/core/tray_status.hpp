#pragma once
// What the tray shows of this device: its last known status, read from a cluster snapshot, the
// tooltip's line, the share level that the budget matches, and the budgets the menu sends.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/messages.hpp"

namespace tavrin::desktop::core {

inline constexpr std::string_view kProductName = "Tavrin";

struct ShareLevel {
  std::string_view text;
  float fraction;
};
inline constexpr std::array<ShareLevel, 3> MENU_SHARE_LEVELS{
    {{"A quarter", 0.25f}, {"Half", 0.5f}, {"Three quarters", 0.75f}}};

struct TrayStatus {
  std::string name;
  v1::Budget budget;
  std::uint64_t members = 0;
  std::optional<std::string> model;
  float busy = 0;
  std::uint64_t memory_total = 0;
  std::uint32_t cores_total = 0;
  bool paused = false;
  // False on a device of no cluster yet: its agent's snapshot names no cluster.
  bool in_cluster = false;
};

// This device's status as the snapshot shows it (absent parts read as empty, zero or false).
TrayStatus status_from_snapshot(const v1::ClusterSnapshot& snapshot);

// "In no cluster yet: open Tavrin to create one or join one", "Sharing is paused", "Ready",
// "Ready, with N other devices" or "Helping run M, P % busy".
std::string status_line(const TrayStatus& status);
// "Tavrin on NAME: LINE", or "Tavrin: LINE" without a name.
std::string status_tooltip(const TrayStatus& status);
std::string starting_tooltip();
std::string no_answer_tooltip(std::string_view error);
// "Tavrin: the agent did not start: CAUSE".
std::string agent_failed_tooltip(std::string_view cause);
// busy x 100 rounded, halves away from zero.
std::uint32_t busy_percent(float busy);

// The level whose fraction is within 0.05 of the budget's share of the memory; none otherwise.
std::optional<std::size_t> current_share_level(const TrayStatus& status);

// The budget with `paused` switched, the rest as the status holds it.
v1::Budget pause_budget(const TrayStatus& status);
// The budget of a share level: memory and cores cut to the fraction, the rest unchanged.
v1::Budget share_budget(const TrayStatus& status, float fraction);

}  // namespace tavrin::desktop::core
