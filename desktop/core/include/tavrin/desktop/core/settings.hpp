#pragma once
// The app's built-in settings: who it is, the one window it declares, the security policy of its
// own pages and the start page it carries inside it. Nothing of this is read at run time.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::desktop::core {

// The one window the app declares; the start-up creates it hidden.
struct WindowEntry {
  std::string label = "main";
  std::string title = "Tavrin";
  // The app page it shows first, on the app's own origin.
  std::string first_page = "index.html";
  int width = 1240, height = 820;
  int min_width = 380, min_height = 520;
  bool centred = true;
  bool visible = false;
  bool resizable = true;
  // The app page's background (CSS colour text): the window and its web view show it from their
  // first frame, before any page paints.
  std::string background = "#080809";
};

struct AppSettings {
  std::string product_name = "Tavrin";
  std::string identifier = "org.tavrin.desktop";
  std::string version = "0.1.25";
  std::string program_name = "tavrin-desktop";
  std::string description =
      "Tavrin on the desktop: the panel in a light window of its own, the living ring in the "
      "tray, the agent kept running beside it, and signed updates that arrive by themselves from "
      "the Tavrin centre.";
  // None would mean a tray-only app.
  std::vector<WindowEntry> windows{WindowEntry{}};
  // The policy of the app's own pages, extended per answer by the page's script hashes and a
  // style nonce.
  std::string security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost";

  // The entry labelled `label`; null when there is none.
  const WindowEntry* window(std::string_view label) const;
};

// Built once, on first use; lives for the whole run.
const AppSettings& app_settings();

// The "--version" line.
inline constexpr std::string_view kVersionLine = "Tavrin 0.1.25\n";
// The origin the app's own pages are served on.
inline constexpr std::string_view kAppScheme = "tavrin";
inline constexpr std::string_view kAppOrigin = "tavrin://localhost";
// What stands for the style nonce in an embedded page.
inline constexpr std::string_view kNoncePlaceholder = "__TAVRIN_STYLE_NONCE__";
// What stands for the agent's address ("127.0.0.1:7600") in an embedded page.
inline constexpr std::string_view kAgentPlaceholder = "__TAVRIN_AGENT_ADDRESS__";

// One embedded page as it is served: its type, its bytes with a fresh nonce and the policy header.
struct ServedPage {
  std::string content_type;
  std::string body;
  std::string security_policy;
};

// The embedded page at `path` ("/index.html") naming the agent's control address `agent_api`;
// NotFound for any other path.
Result<ServedPage> serve_embedded_page(std::string_view path, std::string_view agent_api);
// The same with a given nonce (the served one takes a fresh random one).
Result<ServedPage> serve_embedded_page(std::string_view path, std::string_view agent_api,
                                       std::string_view nonce);

// The text of every inline script (a <script> without src) of a page, in order.
std::vector<std::string> inline_scripts(std::string_view html);
// "'sha256-" + the Base64 of the SHA-256 of the script's text + "'".
std::string script_hash_source(std::string_view script);
// The policy with the hash sources added to script-src and the nonce to style-src.
std::string extended_policy(std::string_view policy, const std::vector<std::string>& hashes,
                            std::string_view nonce);

}  // namespace tavrin::desktop::core
