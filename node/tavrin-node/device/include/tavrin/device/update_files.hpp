#pragma once
// The "updates" folder of a data directory and the files in it that carry an update from its check
// to its offer: "checked.json" (the last update loaded through the control API), "offer.json" (an
// offer the command line leaves for this device's service), "stop" (a stop request for it) and
// ".upload.tar" (an upload being received). Installers lie beside them under their SHA-256.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/records.hpp"

namespace tavrin::device {

std::filesystem::path updates_path(const std::filesystem::path& data_dir);
std::filesystem::path checked_offer_path(const std::filesystem::path& data_dir);
std::filesystem::path offer_path(const std::filesystem::path& data_dir);
std::filesystem::path stop_path(const std::filesystem::path& data_dir);
std::filesystem::path upload_path(const std::filesystem::path& data_dir);

// Whether a text can name a kept installer: exactly 64 lower-case hexadecimal digits. Anything else
// (a separator, "..") never becomes a path.
bool is_installer_name(std::string_view sha256);

// The kept installer's path, "updates/<sha256>".
std::filesystem::path installer_path(const std::filesystem::path& data_dir,
                                     const consensus::state::File& file);

// True when "updates" holds a file named by the installer's `sha256` whose length is its `size`; a
// missing or unreadable file, one of another length, or a `sha256` that is no installer name gives
// false.
bool installer_is_kept(const std::filesystem::path& data_dir, const consensus::state::File& file);

// Checks the update at `source` (a folder or a tar archive) with `at_once` 1 and keeps its offer as
// "checked.json". Blocking.
[[nodiscard]] Result<consensus::state::Offer> check_and_keep_update(
    const std::filesystem::path& data_dir, const std::filesystem::path& source);

// The largest update file that an upload may bring (4 GiB).
inline constexpr std::uint64_t kUploadMostBytes = 4'294'967'296;

// Keeps an uploaded update file as ".upload.tar" and checks it as `check_and_keep_update` does. The
// upload is removed afterwards whatever the outcome, and an error names it "the file" rather than
// by its path. Two loads at once are kept apart by the check, which refuses the second. Blocking.
[[nodiscard]] Result<consensus::state::Offer> load_uploaded_update(
    const std::filesystem::path& data_dir, std::string_view body);
// The same for an upload already kept in a file of the updates folder, which is moved to
// ".upload.tar" and removed afterwards. Blocking.
[[nodiscard]] Result<consensus::state::Offer> load_uploaded_file(
    const std::filesystem::path& data_dir, const std::filesystem::path& file);

// Checks the update at `file` with `at_once` and leaves its offer as "offer.json" for the service,
// removing a "stop" waiting there. Blocking.
[[nodiscard]] Result<consensus::state::Offer> check_offer_file(
    const std::filesystem::path& data_dir, const std::filesystem::path& file,
    std::uint32_t at_once);

// The offer of "checked.json" with its installers still kept and `at_once` set (1 for 0).
[[nodiscard]] Result<consensus::state::Offer> read_checked_offer(
    const std::filesystem::path& data_dir, std::uint32_t at_once);

}  // namespace tavrin::device
