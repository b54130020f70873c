#pragma once
// Confirming that a person sits at this computer: a verifier program (tavrin-presence-verifier
// beside the app, which asks polkit for the user's own password, or another that a setting names)
// is asked with the prompt, and a verified answer writes the time into the node's "presence" file,
// which lets an administrator's change through for ten minutes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::desktop::core {

inline constexpr std::string_view kPresencePrompt =
    "Tavrin: confirm it is you before you change the organization";
inline constexpr std::string_view kAskingText = "Asking who is there…";
// The setting that names the verifier program: a path, or a name looked up along PATH. It gets
// the prompt as its one argument and exits 0 when the person is verified, 1 to 3 when it cannot
// ask on this account, and with any other code when the person is not confirmed.
inline constexpr std::string_view kVerifierSetting = "TAVRIN_PRESENCE_VERIFIER";
// The verifier that is installed with the app, in the app's own folder.
inline constexpr std::string_view kVerifierProgram = "tavrin-presence-verifier";

// Asks `verifier` and writes the confirmation into "presence" of `data_folder` (made when
// missing); the presence item's text for the outcome.
std::string confirm_presence(const std::optional<std::string>& verifier,
                             const std::filesystem::path& data_folder);

// The verifier from the setting, else the one in `program_folder` (the app's folder); none when the
// setting is unset or empty and the app's folder is not known.
std::optional<std::string> presence_verifier(
    const std::optional<std::filesystem::path>& program_folder);

}  // namespace tavrin::desktop::core
