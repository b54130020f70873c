// The two commands of the recovery file: the password prompts and the messages.
#include "tavrin/commands/recovery.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "system_text.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_key.hpp"
#include "tavrin/platform/terminal.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

// Seals this device's cluster key into a password-protected file, and loads such a file back into
// the data directory. Both commands read the password without echo and wipe their password strings
// as soon as the last use is over. Saving checks the state and the key before it prompts, so
// nobody types a password for a save that cannot go on.
std::string ask_password(const Terminal& term, std::string_view prompt) {
  std::string line = platform::read_unechoed_line(term.in_fd, term.out_fd, prompt, 65536);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

Result<std::string> recovery_save(const fs::path& data_dir, const fs::path& file,
                                  const Terminal& term, const device::StateAccess& state) {
  if (state.open) {
    // The result lives only until the end of this if, so the open is a test and is not kept for
    // the steps below.
    if (auto o = state.open(data_dir); !o)
      return fail(fmt::format("{}: stop this device's service first", o.error().message));
  }
  auto key = device::read_cluster_key(data_dir);
  if (!key) return std::unexpected(key.error());
  // The outer result tells of a failed read; this second test is for a read that worked and found
  // no key.
  if (!*key) return fail("this device holds no cluster key");
  std::string first =
      ask_password(term, "A password for the recovery file (12 characters at least): ");
  std::string second = ask_password(term, "The same again: ");
  bool same = first == second;
  // Wiped before the branch, so this copy is gone whether or not the two match.
  sodium_memzero(second.data(), second.size());
  if (!same) {
    sodium_memzero(first.data(), first.size());
    return fail("the two passwords differ");
  }
  auto text = device::seal_recovery_file(**key, first);
  sodium_memzero(first.data(), first.size());
  if (!text) return std::unexpected(text.error());
  auto w = write_file_atomic(file, *text, WriteOptions{WriteOptions{}.mode, false});
  if (!w) return fail(fmt::format("writing {}: {}", file.string(), system_text(w.error())));
  return fmt::format(
      "Saved {}. Keep it apart from every computer of the cluster, and the password apart from it.",
      file.string());
}

Result<std::string> recovery_load(const fs::path& data_dir, const fs::path& file,
                                  const Terminal& term, const device::StateAccess& state) {
  auto bytes = read_file(file, 1 << 20);
  if (!bytes) return fail(fmt::format("reading {}: {}", file.string(), system_text(bytes.error())));
  std::string password = ask_password(term, "The recovery file's password: ");
  auto r = device::load_recovery_file(data_dir, *bytes, password, state);
  // Wiped before the result is looked at, so a failed load leaves no password in this string
  // either.
  sodium_memzero(password.data(), password.size());
  if (!r) return std::unexpected(r.error());
  return std::string(
      "Loaded. Start this device's service: it becomes an administrator once the cluster agrees.");
}

}  // namespace tavrin::commands
