#pragma once
// What the app asks of the desktop it runs on, each facility behind an interface of its own so that
// another system's shell can stand beside the Linux one: the tray and the window, start at login
// and the app's folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/desktop/core/tray_icon.hpp"

namespace tavrin::desktop::core {

// One entry of the tray's menu.
struct MenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  std::string id;
  Kind kind = Kind::Item;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

// The tray icon and the panel window. Every call may come from any thread: the shell applies it on
// its event loop.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void set_item_text(std::string_view id, std::string text) = 0;
  virtual void set_item_checked(std::string_view id, bool checked) = 0;
  // False when there is no tray icon.
  virtual bool set_tooltip(std::string text) = 0;
  virtual bool set_icon(const TrayIconPixels& pixels) = 0;
  // Restores, shows and focuses the main window; nothing when there is none.
  virtual void show_main_window() = 0;
  // Hands the window's web view the address to load; false when there is no window.
  virtual bool open_agent_panel(const std::string& url) = 0;
  // Runs `script` in the main window's page; nothing when there is none.
  virtual void run_page_script(std::string script) { (void)script; }
  // What the start page shows: `script` runs in the app's own page now and after each of its
  // loads, in place of the one given before.
  virtual void set_start_page_state(std::string script) { (void)script; }
  // Ends the event loop with status 0.
  virtual void quit() = 0;
};

// Starting the program at login with "--hidden".
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  // None when the question fails.
  virtual std::optional<bool> registered() = 0;
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

// The app's own folders; none where the system gives none.
struct AppFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> logs;
  // The folder that holds the program (the agent folder lies in it).
  std::optional<std::filesystem::path> program;
};

}  // namespace tavrin::desktop::core
