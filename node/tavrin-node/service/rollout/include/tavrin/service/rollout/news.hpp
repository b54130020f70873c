#pragma once
// What brings the next update pass forward. The pass runs about once a minute, but an
// administrator who loads or stops an update, and a member that learns of a new rollout, should
// not wait out that minute: an "offer.json" written anew, a "stop" made, or a rollout that the
// agreed state did not hold at the last look, let the pass run at the follower's next tick. A file
// that stays as it was (an offer the cluster refused) waits for the minute again, so that a
// refusal is not retried on every tick.
#include <filesystem>
#include <optional>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::service::rollout {

// One look at what the pass acts on.
struct UpdateLook {
  std::optional<std::filesystem::file_time_type> offer,
      stop;  // when each file was written; none: absent
  std::optional<consensus::state::Rollout> rollout;
};

// The files of the data folder's "updates" folder and the agreed rollout, as they are now.
UpdateLook look_for_update(const std::filesystem::path& data_dir,
                           std::optional<consensus::state::Rollout> rollout);

class UpdateNews {
 public:
  // True when `now` holds a file written since the last look, or a rollout other than the last
  // look's; a file that went away is no news (the pass removes what it handled). Notes `now`.
  bool arrived(UpdateLook now);

 private:
  UpdateLook last_;
};

}  // namespace tavrin::service::rollout
