#pragma once
// `UpdatesPort`: the software updates this device loads, sends to the cluster and offers to the
// other members.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/service.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

// What "/updates/load" reports of a loaded update.
struct LoadedUpdate {
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  std::vector<std::string> targets;
};

class UpdatesPort {
 public:
  virtual ~UpdatesPort() = default;

  // A file of the update that this device offers, by its name and the version asked for.
  virtual std::optional<std::string> update_file(std::string_view name,
                                                 std::string_view version) const = 0;
  // Where an installer of the update lies, by the same name and version, for one that is read and
  // sent in pieces instead of whole; none for what `update_file` gives (a channel file, or a
  // port that keeps no files).
  virtual std::optional<std::filesystem::path> update_installer(std::string_view name,
                                                                std::string_view version) const;

  // Operations with a default answer.
  // An uploaded update file, unpacked and its signatures checked.
  virtual Later<LoadedUpdate> load_update(std::string file);
  // Where an upload of an update is kept as it arrives, on the disk it is checked on; none keeps
  // it in memory and hands it to `load_update`.
  virtual std::optional<std::filesystem::path> upload_folder() const;
  // The same for an upload kept in a file, which the operation may move away.
  virtual Later<LoadedUpdate> load_update_file(std::filesystem::path file);
  virtual Later<v1::SendUpdateResponse> send_update(v1::SendUpdateRequest request);
  virtual Later<v1::StopUpdateResponse> stop_update();
};

}  // namespace tavrin::api
