#pragma once
// The keeper of this user's secrets on this computer: one value per target name, kept across
// restarts and never in a data folder; values are never logged. Where a session bus answers with
// a Secret Service whose default collection is unlocked (a desktop's keyring), the values live
// there; otherwise, and whenever the keyring refuses a value, in a folder of owner-only files in
// the user's data home ("$XDG_DATA_HOME", else "~/.local/share"), "tavrin-credentials", each file
// written whole with mode 0600 in a folder of mode 0700. That folder lies beside the node's usual
// data folder ("tavrin" there), not in it, so that no page that shows the data folder reaches it;
// values kept before in "tavrin/credentials" are still read, and move out at their first read. A
// value found as a file while the keyring answers moves into it at that read; the file goes only
// once the keyring gives the value back. Without a session bus no keyring is asked, so nothing
// prompts and nothing waits.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

// What holds the values now ("Secret Service" or "owner-only file"), as the node's page names it,
// and whether the operating system keeps them.
struct CredentialStore {
  std::string name;
  bool system = false;
};
CredentialStore credential_store();

// The folders that hold values as files, whether or not they exist now: the folder of now and the
// one used before. Whatever shows folders to a page keeps out of them.
std::vector<std::filesystem::path> credential_folders();

// The largest value kept.
inline constexpr std::size_t kCredentialMost = 1'048'576;

// Stores (or replaces) the value under the target name.
[[nodiscard]] Result<void> write_credential(std::string_view target, std::string_view value);
// The value kept under the target name; nothing when none is kept or it cannot be read.
std::optional<std::string> read_credential(std::string_view target);
// Removes the value; a missing one is no error.
void delete_credential(std::string_view target);

}  // namespace tavrin::platform
