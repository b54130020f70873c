// The presence confirmation.
#include "tavrin/desktop/core/presence.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tavrin/common/files.hpp"
#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::desktop::core {

namespace fs = std::filesystem;

namespace {

// Asks the person at the machine to confirm their presence by running a separate verifier program,
// and records when that succeeded. presence_verifier() picks the program; confirm_presence() runs
// it, reads its exit status and returns the text to show, for success and failure alike. Only
// status 0 leads to the time being written to the file "presence" in the data folder.
std::string cannot_ask(std::string_view why) { return fmt::format("Cannot ask here: {}", why); }

std::string not_here(std::string_view why) {
  return cannot_ask(fmt::format("the presence verifier is not here: {}", why));
}

}  // namespace

std::optional<std::string> presence_verifier(const std::optional<fs::path>& program_folder) {
  const char* v = std::getenv(std::string(kVerifierSetting).c_str());
  // An empty setting counts as unset, so it falls through to the program folder.
  if (v != nullptr && *v != '\0') return std::string(v);
  if (!program_folder) return std::nullopt;
  return (*program_folder / std::string(kVerifierProgram)).string();
}

std::string confirm_presence(const std::optional<std::string>& verifier,
                             const fs::path& data_folder) {
  if (!verifier) return not_here("none is set");
  auto ran = platform::run_and_wait({*verifier, std::string(kPresencePrompt)});
  if (!ran) {
    const int err = ran.error().os_error;
    // A bare name without a slash gets a plain text; a path keeps the system's own text for the
    // error.
    if (err == ENOENT && verifier->find('/') == std::string::npos)
      return not_here("program not found");
    return not_here(err != 0 ? system_error_text(err) : ran.error().message);
  }
  // The time at which the verifier ended, in whole seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A death by a signal is no answer.
  if (!ran->code) return "Not confirmed: confirm it is me";
  const int code = *ran->code;
  // Statuses 1 to 3 ask for the verifier to be set up; 4 and above count as not confirmed.
  if (code >= 1 && code <= 3) return cannot_ask("set up the presence verifier for this account");
  if (code != 0) return "Not confirmed: confirm it is me";
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (!ec) {
    // A clock before 1970 is stored as 0. A write error without a system number becomes EIO, since
    // ec must be non-zero for the failure to be reported below.
    if (auto written =
            write_file_atomic(data_folder / "presence", std::to_string(seconds < 0 ? 0 : seconds));
        !written)
      ec = std::error_code(written.error().os_error != 0 ? written.error().os_error : EIO,
                           std::generic_category());
  }
  if (ec)
    return fmt::format("Confirm it is me (the last try failed: {})", system_error_text(ec.value()));
  return "Confirmed: changes for 10 minutes";
}

}  // namespace tavrin::desktop::core
