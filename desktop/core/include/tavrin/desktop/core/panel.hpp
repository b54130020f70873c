#pragma once
// The panel window's rules, free of the web view: which addresses the window keeps, which go to
// the person's own programs, where a download is saved, and the scripts it runs in the page.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/desktop/core/connect_client.hpp"

namespace tavrin::desktop::core {

// What the window does with an address it is about to load.
enum class Navigation {
  InstallUpdate,  // "/__app/update" at the agent: the waiting update is installed
  Restart,        // "/__app/restart" at the agent: the app restarts
  Allow,          // the app's own pages, "about:", "blob:" and the agent's pages
  OpenOutside,    // web and mail links: the person's default program, the window keeps its page
  Refuse,         // anything else, such as a file: nothing happens
};

Navigation navigation_for(std::string_view url, const AgentAddress& agent);

// The program that opens a web or mail link in the person's default program.
inline constexpr std::string_view kOpenProgram = "xdg-open";
// Starts `program` (looked up along PATH) with the URL as its one argument, not waited for; when
// it cannot start, says so on standard error.
void open_outside(const std::string& url, std::string_view program = kOpenProgram);

// Set in every page after it has loaded.
inline constexpr std::string_view kPageMarkerScript =
    "window.__tavrinApp = true; window.dispatchEvent(new CustomEvent('tavrin-app'));";
inline constexpr std::string_view kDefaultDownloadName = "tavrin-file";

// The notice of a waiting update: its version, as a JSON string, in `window.__tavrinUpdate`, and
// the event "tavrin-update".
std::string panel_update_script(std::string_view version);

// The script that tells the page how a download ended.
std::string download_report_script(bool ok, const std::optional<std::string>& path);

// What the start page says in place of its first words: a heading, a sentence, the monospace line
// beneath it, and whether the page stands still (the mark's dot and the field at rest: nothing more
// is coming).
struct StartPageState {
  std::string heading;
  std::string text;
  std::string line;
  bool still = false;
};
// The agent did not start: why (`cause`) and what to do (`advice`, which may be empty).
StartPageState agent_failed_state(std::string_view cause, std::string_view advice,
                                  const AgentAddress& agent);
// The agent answers, but without a panel to show.
StartPageState no_panel_state(const AgentAddress& agent);
// The script that shows `state` on the start page (the page's `tavrinStartState`); in any other
// page it does nothing.
std::string start_page_script(const StartPageState& state);

// True when `status` answers a navigation to the agent's own "/" with 404: the agent runs without
// a panel.
bool is_missing_panel(std::string_view url, unsigned status, const AgentAddress& agent);

// The Downloads folder: XDG_DOWNLOAD_DIR as `user_dirs` (the text of user-dirs.dirs) names it,
// with "$HOME" expanded, else `home`; none when neither is known.
std::optional<std::filesystem::path> downloads_folder_from(std::string_view user_dirs,
                                                           const std::optional<std::string>& home);
// The same from this user's configuration and HOME.
std::optional<std::filesystem::path> downloads_folder();

// Where a download that the page proposes as `proposed` is saved: always inside `folder`, under
// the last name of the proposed path ("tavrin-file" when it has none), never over an existing
// file or link ("name (1).ext", "name (2).ext", ...).
std::filesystem::path download_destination(std::string_view proposed,
                                           const std::filesystem::path& folder);

}  // namespace tavrin::desktop::core
