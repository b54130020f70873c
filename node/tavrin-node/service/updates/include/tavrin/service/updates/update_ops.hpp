#pragma once
// An update through the control API: the uploaded file is checked and its offer kept as
// "checked.json", then sent to the cluster as its rollout, which can be stopped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/updates_port.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"

namespace tavrin::service::updates {

// What the update's operations ask of the people's side: whether the caller is an administrator
// (an error only when the device's own token does not read), and the run of a change through the
// cluster log without the presence check (nothing when it was taken, else what the person is told).
struct UpdateRights {
  std::function<Result<bool>()> is_admin;
  std::function<boost::asio::awaitable<std::optional<Error>>(consensus::state::Change)> run_change;
};

// Only an administrator loads an update; the file is written, checked and removed on the blocking
// pool. `data` is the device's data folder.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update(UpdateRights rights,
                                                                   std::filesystem::path data,
                                                                   std::string file);
// The same for an upload kept in a file of the updates folder as it arrived.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update_file(UpdateRights rights,
                                                                        std::filesystem::path data,
                                                                        std::filesystem::path file);

// Offers the checked update to the cluster, `at_once` devices at a time (1 for 0); once the
// cluster agreed, "checked.json" and a waiting stop request are gone.
boost::asio::awaitable<api::Answer<v1::SendUpdateResponse>> send_update(UpdateRights rights,
                                                                        std::filesystem::path data,
                                                                        std::uint32_t at_once);
// Stops the cluster's rollout; devices not yet updated keep their version.
boost::asio::awaitable<api::Answer<v1::StopUpdateResponse>> stop_update(UpdateRights rights);

}  // namespace tavrin::service::updates
