// The files of the "updates" folder between an update's check and its offer.
#include "tavrin/device/update_files.hpp"

#include <algorithm>

#include <mutex>

#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/device/update_check.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
using consensus::state::File;
using consensus::state::Offer;

namespace {

// "checked.json" and "offer.json" hold a few hundred bytes per platform.
constexpr std::uint64_t kOfferFileMost = 1 << 20;

// Runs the full check first and writes the offer to `into` only when it passes, so a refused
// update leaves the file written by an earlier one as it was. `failure` is the opening of the
// message when that write fails. The installers the check has stored by then stay in the folder.
Result<Offer> check_and_write(const fs::path& data_dir, const fs::path& source,
                              std::uint32_t at_once, const fs::path& into,
                              std::string_view failure) {
  auto offer = device::verify_update_files(data_dir, source, at_once);
  if (!offer) return offer;
  if (auto w = write_file_atomic(into, device::write_offer_json(*offer)); !w)
    return fail(fmt::format("{}: {}", failure, w.error().message));
  return offer;
}

}  // namespace

// verify_update_files builds this same path by itself, and the installers it keeps there are
// looked up through this one, so the two must stay equal.
fs::path updates_path(const fs::path& data_dir) { return data_dir / "updates"; }
fs::path checked_offer_path(const fs::path& data_dir) {
  return updates_path(data_dir) / "checked.json";
}
fs::path offer_path(const fs::path& data_dir) { return updates_path(data_dir) / "offer.json"; }
fs::path stop_path(const fs::path& data_dir) { return updates_path(data_dir) / "stop"; }
// The ".tar" ending matters: the check decides by extension whether to unpack its source or to
// read it as a folder.
fs::path upload_path(const fs::path& data_dir) { return updates_path(data_dir) / ".upload.tar"; }

// Exactly 64 lowercase hex digits, the 32 bytes of a SHA-256. Since no slash or dot passes, a name
// read from an offer cannot lead out of the updates folder once joined to it.
bool is_installer_name(std::string_view sha256) {
  return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

fs::path installer_path(const fs::path& data_dir, const File& file) {
  return updates_path(data_dir) / file.sha256;
}

// Tests the name before it becomes part of a path, then compares kind and size without reading the
// content. A failed size query counts as not kept.
bool installer_is_kept(const fs::path& data_dir, const File& file) {
  if (!is_installer_name(file.sha256)) return false;
  std::error_code ec;
  const auto path = installer_path(data_dir, file);
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size == file.size;
}

// The 1 is provisional: read_checked_offer puts the caller's number in its place.
Result<Offer> check_and_keep_update(const fs::path& data_dir, const fs::path& source) {
  return check_and_write(data_dir, source, 1, checked_offer_path(data_dir), "keeping the update");
}

namespace {

// One upload file per data folder: a second load must not replace it under the first's check.
std::mutex& loading() {
  // One mutex serves the whole process, whatever the data folder. Checks started elsewhere are
  // kept apart by the lock file inside verify_update_files.
  static std::mutex m;
  return m;
}

// Checks the upload at `upload` and removes it; an error names it "the file" rather than by its
// path.
Result<Offer> check_upload(const fs::path& data_dir, const fs::path& upload) {
  auto offer = check_and_keep_update(data_dir, upload);
  std::error_code ec;
  // Removed whether the check passed or not; a failure to remove it does not change the result.
  fs::remove(upload, ec);
  if (offer) return offer;
  Error e = std::move(offer.error());
  const std::string path = upload.string();
  constexpr std::string_view kNamed = "the file";
  // "/d/updates/.upload.tar: out of memory" becomes "the file: out of memory". The search resumes
  // behind the inserted words, so replaced text is not scanned again.
  for (auto at = e.message.find(path); at != std::string::npos;
       at = e.message.find(path, at + kNamed.size()))
    e.message.replace(at, path.size(), kNamed);
  return std::unexpected(std::move(e));
}

Error busy() {
  return Error("another update is being checked on this device: try again when it is done",
               ErrorKind::Unavailable);
}

}  // namespace

Result<Offer> load_uploaded_update(const fs::path& data_dir, std::string_view body) {
  if (body.size() > kUploadMostBytes)
    return fail(ErrorKind::TooLarge, "an update file is 4 GiB at most");
  // Refuses at once rather than waiting. The lock is held until return, and so covers writing,
  // checking and removing the upload.
  std::unique_lock hold(loading(), std::try_to_lock);
  if (!hold.owns_lock()) return std::unexpected(busy());
  std::error_code ec;
  // The check makes this folder too, but only after the upload must already be in it.
  fs::create_directories(updates_path(data_dir), ec);
  if (ec) return fail(fmt::format("keeping updates: {}", ec.message()));
  const fs::path upload = upload_path(data_dir);
  if (auto w = write_file_atomic(upload, body); !w)
    return fail(fmt::format("keeping the file: {}", w.error().message));
  return check_upload(data_dir, upload);
}

Result<Offer> load_uploaded_file(const fs::path& data_dir, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(ErrorKind::NotFound, "the uploaded file is gone");
  if (size > kUploadMostBytes) return fail(ErrorKind::TooLarge, "an update file is 4 GiB at most");
  std::unique_lock hold(loading(), std::try_to_lock);
  if (!hold.owns_lock()) return std::unexpected(busy());
  const fs::path upload = upload_path(data_dir);
  // A move, not a copy: on success the caller's file is gone from its old place, and on failure it
  // stays there.
  fs::rename(file, upload, ec);
  if (ec) return fail(fmt::format("keeping the file: {}", ec.message()));
  return check_upload(data_dir, upload);
}

Result<Offer> check_offer_file(const fs::path& data_dir, const fs::path& file,
                               std::uint32_t at_once) {
  auto offer = check_and_write(data_dir, file, at_once, offer_path(data_dir), "keeping the offer");
  if (!offer) return offer;
  std::error_code ec;
  // Reached only once the new offer is written, so a failed check leaves the stop file in place.
  // Its absence is no error.
  fs::remove(stop_path(data_dir), ec);
  return offer;
}

Result<Offer> read_checked_offer(const fs::path& data_dir, std::uint32_t at_once) {
  auto text = read_text_file(checked_offer_path(data_dir), kOfferFileMost);
  if (!text) return fail(ErrorKind::NotFound, "load the update file first");
  auto offer = device::read_offer_json(*text);
  if (!offer) return offer;
  // The installers may have gone since the check, so each is looked up again before the offer is
  // handed out.
  for (const auto& file : offer->files)
    if (!installer_is_kept(data_dir, file))
      return fail(ErrorKind::NotFound,
                  fmt::format("{} is no longer kept here: load the update file again", file.name));
  // Zero becomes 1, as in verify_update_files. Only the returned offer changes, not
  // "checked.json".
  offer->at_once = at_once == 0 ? 1 : at_once;
  return offer;
}

}  // namespace tavrin::device
