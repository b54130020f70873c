// Saving text, making a folder, and an upload's temporary file and final move.
#include "tavrin/service/page/files/writing.hpp"

#include <chrono>
#include <optional>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/service/page/files/browse.hpp"
#include "tavrin/service/page/files/paths.hpp"

namespace tavrin::service::page::files {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Used both where a name is found taken beforehand and where the final step loses it, so the two
// cases read alike to the user.
constexpr std::string_view kTaken = "something of that name is there already";

std::unexpected<Error> refused(ErrorKind kind, std::string_view message) {
  return fail(kind, std::string(message));
}

// The part below one second of the wall clock, in nanoseconds; 0 before 1970.
std::uint32_t clock_nanos() {
  // At 12.345678901 seconds this gives 345,678,901. It stays below 1,000,000,000, so it fits the
  // 32 bits.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count());
}

std::string stamp(std::uint32_t pid, std::uint32_t nanos) {
  return std::to_string(pid) + "-" + std::to_string(nanos) + ".part";
}

// Whether anything, a dangling link too, has that name.
bool taken(const fs::path& path) {
  // Looks at the link itself, not its target. A path that cannot be examined counts as free; the
  // step that creates the entry then reports the error.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Writes `text` into a file made new at `part` with `mode`, forced to disk, and moves it over
// `target`; on any failure the part is removed and the system's text given.
std::optional<std::string> replace_through_part(const fs::path& part, const fs::path& target,
                                                std::string_view text, unsigned mode) {
  // CreateNew fails when the part's name exists, and the return below comes before the removal, so
  // another writer's part is neither overwritten nor deleted.
  auto file = platform::File::open(part, platform::FileAccess::Write,
                                   platform::FileCreation::CreateNew, mode);
  if (!file) return file.error().message;
  std::optional<std::string> failure;
  if (auto wrote = file->write_all(as_bytes(text)); !wrote)
    failure = wrote.error().message;
  else if (auto synced = file->sync(); !synced)
    failure = synced.error().message;
  // Closed before the rename and the removal, since Windows can refuse both for an open file. The
  // sync comes earlier so that the target's name does not move to text that is not on disk yet.
  file->close();
  std::error_code ec;
  if (!failure) {
    // Puts the new text in place of the old in one step, so a reader finds either the old file or
    // the new one, not half of each.
    fs::rename(part, target, ec);
    if (ec) failure = ec.message();
  }
  // The removal reuses ec, which is why the message was copied into failure first.
  if (failure) fs::remove(part, ec);
  return failure;
}

}  // namespace

// The extension is dropped, so "notes.txt" gives "notes.812-907.part". A name like ".bashrc",
// whose only dot comes first, is kept whole.
std::string save_part_name(std::string_view name, std::uint32_t pid, std::uint32_t nanos) {
  const auto dot = name.rfind('.');
  const std::string_view kept =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return std::string(kept) + "." + stamp(pid, nanos);
}

// Keeps the extension and puts a dot in front, which hides the unfinished file in usual Unix
// listings: ".photo.png.812-907.part".
std::string upload_part_name(std::string_view name, std::uint32_t pid, std::uint32_t nanos) {
  return "." + std::string(name) + "." + stamp(pid, nanos);
}

// Works on the resolved path throughout: saving through a link replaces the file it leads to and
// leaves the link as it is. Nothing is written until all the checks have passed.
Result<Json> save_text(const fs::path& root, const Save& asked) {
  const auto file = resolve_in_root(root, asked.path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return refused(ErrorKind::NotFound, "no such file");
  if (is_kept_secret(*file)) return refused(ErrorKind::Forbidden, kSecretRefused);
  if (is_agent_file(root, file->parent_path(), file->filename().string()))
    return refused(ErrorKind::Forbidden, kAgentFileRefused);
  const auto facts = platform::file_facts_no_follow(*file);
  if (!facts) return refused(ErrorKind::NotFound, "no such file");
  // Exactly kShownBytes is still allowed. A larger file was shown cut, so saving its text would
  // lose the rest.
  if (facts->size > kShownBytes || asked.text.size() > kShownBytes)
    return refused(ErrorKind::TooLarge, "a file this large is only looked at here");
  // Any difference counts, an earlier time too, since a restored older copy is also a change.
  // Changes within one millisecond look equal.
  if (modified_ms(facts->mtime_ns) != asked.modified)
    return refused(ErrorKind::Precondition,
                   "the file changed elsewhere since it was opened: open it again");
  // The saved file keeps the permissions of the one it replaces.
  const auto perms = fs::status(*file, ec).permissions() & fs::perms::all;
  // The part lies in the target's own folder because a rename works only within one file system.
  const fs::path part =
      file->parent_path() /
      save_part_name(file->filename().string(), platform::this_process_id(), clock_nanos());
  // Here ec tells whether the permissions could be read; if not, the new file gets 0644.
  if (auto failure =
          replace_through_part(part, *file, asked.text, ec ? 0644u : static_cast<unsigned>(perms)))
    return fail(*failure);
  // Read again because the replaced file has a new time; the next save must send this one to pass
  // the check above.
  const auto after = platform::file_facts_no_follow(*file);
  Json body;
  body["modified"] = after ? modified_ms(after->mtime_ns) : 0;
  body["size"] = asked.text.size();
  return body;
}

Result<Json> make_folder(const fs::path& root, const NewFolder& asked) {
  const std::string name(trim_unicode(asked.name));
  // Checked after trimming, so a name of spaces only is empty here and refused.
  if (!is_valid_name(name))
    return refused(ErrorKind::Invalid, "that is not a name a folder can have");
  const auto folder = resolve_in_root(root, asked.path);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec))
    return refused(ErrorKind::NotFound, "no such folder");
  if (in_credential_store(*folder)) return refused(ErrorKind::Forbidden, kSecretRefused);
  // Applies to folders too: one named "presence" at the top would stand where the agent's file
  // belongs.
  if (is_agent_file(root, *folder, name)) return refused(ErrorKind::Forbidden, kAgentFileRefused);
  const fs::path made = *folder / name;
  if (taken(made)) return refused(ErrorKind::Precondition, kTaken);
  // Exactly this folder: its parent is there, and nothing of its name.
  if (!fs::create_directory(made, ec)) {
    // False without an error means that a folder of that name appeared after the check above.
    if (ec) return fail_os(ec.message(), ec.value());
    return refused(ErrorKind::Precondition, kTaken);
  }
  // The trimmed name, which can differ from the one asked for: "  plans  " comes back as "plans".
  Json body;
  body["name"] = name;
  return body;
}

// Creates nothing: it checks the request and gives the path that the body is to be written to.
// finish_upload later takes that path and the same name.
Result<fs::path> place_upload(const fs::path& root, std::string_view path, std::string_view name) {
  const std::string trimmed(trim_unicode(name));
  if (!is_valid_name(trimmed))
    return refused(ErrorKind::Invalid, "that is not a name a file can have");
  const auto folder = resolve_in_root(root, path);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec))
    return refused(ErrorKind::NotFound, "no such folder");
  if (in_credential_store(*folder)) return refused(ErrorKind::Forbidden, kSecretRefused);
  if (is_agent_file(root, *folder, trimmed))
    return refused(ErrorKind::Forbidden, kAgentFileRefused);
  // Spares receiving a body that cannot be kept. The name can still be taken while the body
  // arrives, so finish_upload decides for good.
  if (taken(*folder / trimmed)) return refused(ErrorKind::Precondition, kTaken);
  // In the destination folder itself, because the hard link that finishes the upload cannot cross
  // file systems.
  return *folder / upload_part_name(trimmed, platform::this_process_id(), clock_nanos());
}

// The part is gone afterwards whether the upload succeeded or was refused, so a refused upload has
// to be sent again.
Result<Json> finish_upload(const fs::path& part, std::string_view name) {
  const std::string trimmed(trim_unicode(name));
  std::error_code ec;
  std::optional<Error> refusal;
  std::uint64_t size = 0;
  {
    // The inner block closes the file before it is linked and removed.
    auto file = platform::File::open(part, platform::FileAccess::Read);
    // A failed open becomes a failed size, so the test below does not reach into a file that is
    // not there.
    auto bytes = file ? file->size() : Result<std::uint64_t>(fail("no file"));
    if (!file || !bytes || !file->sync()) refusal = Error("the file could not be written");
    if (bytes) size = *bytes;
  }
  // A link never replaces what has the name: an upload that lost the race to it gets 409.
  if (!refusal) {
    // The part's own folder is the destination that place_upload chose. Both names now stand for
    // the same data, so nothing is copied whatever the size.
    fs::create_hard_link(part, part.parent_path() / trimmed, ec);
    if (ec == std::errc::file_exists)
      refusal = Error(ErrorKind::Precondition, std::string(kTaken));
    else if (ec)
      refusal = Error(ErrorKind::Io, ec.message());
  }
  // After a link this takes away only the temporary name; after a refusal it discards the upload
  // itself.
  fs::remove(part, ec);
  if (refusal) return std::unexpected(std::move(*refusal));
  Json body;
  body["name"] = trimmed;
  body["size"] = size;
  return body;
}

}  // namespace tavrin::service::page::files
