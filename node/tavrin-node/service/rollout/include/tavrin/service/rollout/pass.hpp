#pragma once
// One update pass, run by the cluster-state follower about once a minute: an offer left in
// "offer.json" becomes `OfferUpdate`, a device that has been updating to the offered version for 30
// minutes without running it becomes `UpdateFailed`, a "stop" file becomes `StopUpdate`, and when
// this device's turn has come its download of the offered installer starts. The pass reaches the
// service only through `RolloutSteps`, so that its decisions can be tried against any state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/core/output.hpp"

namespace tavrin::service::rollout {

inline constexpr std::string_view kStoppingFailed = "tavrin: stopping the update failed: ";

// Nothing when the change was taken; else the reason it was not.
using Submit = std::function<network::Task<std::optional<std::string>>(consensus::state::Change)>;

struct RolloutSteps {
  // The `update` of the agreed state as it is now.
  std::function<std::optional<consensus::state::Rollout>()> rollout;
  // A copy of the device table: each member's id (64 lower-case hexadecimal characters) with the
  // version it runs and the one it is updating to.
  std::function<std::vector<consensus::state::UpdatingMember>()> devices;
  // An administrator's change as this device, without the presence confirmation.
  Submit submit_people;
  // A change written to the log directly.
  Submit submit;
  // Whether this device's wave of the rollout has begun.
  std::function<bool(const consensus::state::Rollout&)> my_turn;
  // Starts the download of the offered installer as a task of its own; the pass does not wait.
  std::function<void(consensus::state::Rollout)> start_fetch;
  std::function<std::int64_t()> now_ms;
  core::Output errors;  // where a refused `UpdateFailed` is told (its error stream)
};

// One pass over the data folder's "updates" files and the state that `steps` reads.
network::Task<void> update_pass(std::filesystem::path data_dir, RolloutSteps steps);

// The offer that "offer.json" holds, or none when it cannot be read or is not an offer.
std::optional<consensus::state::Offer> read_offer_file(const std::filesystem::path& data_dir);

}  // namespace tavrin::service::rollout
