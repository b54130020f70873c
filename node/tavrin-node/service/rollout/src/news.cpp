// What brings the next update pass forward.
#include "tavrin/service/rollout/news.hpp"

#include "tavrin/device/update_files.hpp"

namespace tavrin::service::rollout {
namespace fs = std::filesystem;
namespace {

// None when the file is missing or its time cannot be read; the error code keeps either case from
// throwing.
std::optional<fs::file_time_type> written_at(const fs::path& path) {
  std::error_code ec;
  const auto at = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return at;
}

// A file that has gone is no news, while a different time is, even an earlier one.
bool newly_written(const std::optional<fs::file_time_type>& now,
                   const std::optional<fs::file_time_type>& before) {
  return now && now != before;
}

}  // namespace

UpdateLook look_for_update(const fs::path& data_dir,
                           std::optional<consensus::state::Rollout> rollout) {
  return UpdateLook{written_at(device::offer_path(data_dir)),
                    written_at(device::stop_path(data_dir)), std::move(rollout)};
}

// Any change of the rollout counts, also its disappearance.
bool UpdateNews::arrived(UpdateLook now) {
  const bool news = newly_written(now.offer, last_.offer) || newly_written(now.stop, last_.stop) ||
                    now.rollout != last_.rollout;
  // The look is kept even without news: a removed file is remembered as none, so writing it again
  // counts as new whatever its time.
  last_ = std::move(now);
  return news;
}

}  // namespace tavrin::service::rollout
