// The panel window's rules.
#include "tavrin/desktop/core/panel.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrin/common/json.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::desktop::core {

namespace fs = std::filesystem;

Navigation navigation_for(std::string_view url, const AgentAddress& agent) {
  if (auto parsed = boost::urls::parse_uri(url)) {
    const bool at_agent = is_agent_url(*parsed, agent);
    if (at_agent && parsed->encoded_path() == "/__app/update") return Navigation::InstallUpdate;
    if (at_agent && parsed->encoded_path() == "/__app/restart") return Navigation::Restart;
    const auto scheme = parsed->scheme();
    // The app's own host counts only under its own scheme: "http://localhost/" is a web link.
    if (scheme == "about" || scheme == "blob" || scheme == kAppScheme) return Navigation::Allow;
    if (at_agent) return Navigation::Allow;
  }
  if (url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:"))
    return Navigation::OpenOutside;
  return Navigation::Refuse;
}

void open_outside(const std::string& url, std::string_view program) {
  platform::SpawnOptions options;
  options.search_path = true;
  options.input_closed = true;
  auto child = platform::ChildProcess::spawn(std::string(program), {url}, options);
  if (!child) {
    std::fputs(fmt::format("tavrin: the browser did not open {}: {}\n", url, child.error().message)
                   .c_str(),
               stderr);
    return;
  }
  // Reaped on a thread of its own, so that the caller never waits for it.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
}

std::string panel_update_script(std::string_view version) {
  return fmt::format(
      "window.__tavrinUpdate = {}; window.dispatchEvent(new CustomEvent('tavrin-update'));",
      json::quote(version));
}

std::string download_report_script(bool ok, const std::optional<std::string>& path) {
  const std::string report = fmt::format("{{\"ok\":{},\"path\":{}}}", ok ? "true" : "false",
                                         path ? json::quote(*path) : std::string("null"));
  return fmt::format("window.dispatchEvent(new CustomEvent('tavrin-saved', {{ detail: {} }}))",
                     report);
}

StartPageState agent_failed_state(std::string_view cause, std::string_view advice,
                                  const AgentAddress& agent) {
  std::string text = fmt::format("This device's Tavrin service could not start: {}.", cause);
  if (!advice.empty()) text += fmt::format(" {}", advice);
  return StartPageState{"Tavrin's service did not start", std::move(text),
                        fmt::format("nothing answers at {}", agent.api), true};
}

StartPageState no_panel_state(const AgentAddress& agent) {
  return StartPageState{
      "The panel is not installed here",
      "This device's Tavrin service runs, but no panel is installed beside it to show here. "
      "Install Tavrin with its panel; until then, the tray's menu and tavrin-node serve instead.",
      fmt::format("answering at {}", agent.api), true};
}

std::string start_page_script(const StartPageState& state) {
  return fmt::format(
      "window.tavrinStartState && window.tavrinStartState({{\"heading\":{},\"text\":{},"
      "\"line\":{},\"still\":{}}});",
      json::quote(state.heading), json::quote(state.text), json::quote(state.line),
      state.still ? "true" : "false");
}

bool is_missing_panel(std::string_view url, unsigned status, const AgentAddress& agent) {
  if (status != 404) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !is_agent_url(*parsed, agent)) return false;
  const auto path = parsed->encoded_path();
  return path.empty() || path == "/";
}

std::optional<fs::path> downloads_folder_from(std::string_view user_dirs,
                                              const std::optional<std::string>& home) {
  std::istringstream lines{std::string(user_dirs)};
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      value = *home + value.substr(5);
    }
    // A relative folder names nothing certain; the home folder serves instead.
    if (!value.starts_with('/')) continue;
    return fs::path(value);
  }
  if (home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
  std::string text;
  if (std::ifstream in(platform::user_config_folder() / "user-dirs.dirs"); in) {
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;
  return downloads_folder_from(text, home);
}

fs::path download_destination(std::string_view proposed, const fs::path& folder) {
  // Only the last name: a folder or an absolute path from the page is dropped.
  std::string name = fs::path(std::string(proposed)).filename().string();
  if (name.empty() || name == "." || name == "..") name = kDefaultDownloadName;
  const fs::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string ext = plain.extension().string();
  fs::path candidate = folder / plain;
  for (int n = 1;; ++n) {
    std::error_code ec;
    // symlink_status: a dangling link counts as taken too. A folder that cannot be read ends
    // the search; the save then fails and the page hears so.
    if (!fs::exists(fs::symlink_status(candidate, ec)) || ec) return candidate;
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
  }
}

}  // namespace tavrin::desktop::core
