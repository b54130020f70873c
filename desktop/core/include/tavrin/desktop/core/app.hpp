#pragma once
// The app itself, free of any GUI library: the launch flags, the tray's menu and what its items
// do, the agent it started, and the status loop that keeps the tray up to date. The shell builds
// the window and the tray around it and hands it the facilities of shell.hpp.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/desktop/core/agent.hpp"
#include "tavrin/desktop/core/connect_client.hpp"
#include "tavrin/desktop/core/shell.hpp"
#include "tavrin/desktop/core/tray_status.hpp"

namespace tavrin::desktop::core {

struct LaunchFlags {
  bool version = false;
  bool hidden = false;
  bool update_now = false;
};
// Each argument compared whole; any other is ignored.
LaunchFlags read_command_line(const std::vector<std::string>& args);

inline constexpr std::string_view kStartAtLoginMarker = "start-at-login.set";
inline constexpr std::string_view kTrayId = "tavrin";
inline constexpr auto kStatusPeriod = std::chrono::seconds(2);
// How long the agent this app started may take to answer its first call: until then, while it
// runs, the tray says that it is starting rather than that it does not answer.
inline constexpr auto kAgentStartWindow = std::chrono::seconds(30);
// How long the tray icon waits for a tray host (a StatusNotifierWatcher) before the window shows
// itself with kNoTrayText and a way to quit.
inline constexpr auto kTrayHostWait = std::chrono::seconds(5);
inline constexpr std::string_view kNoTrayText =
    "This desktop shows no tray icons, so Tavrin stays in this window: closing it only minimizes "
    "it, and Quit Tavrin ends Tavrin and this device's sharing.";
// The window's button that quits, with Alt+Q as its mnemonic.
inline constexpr std::string_view kQuitButton = "_Quit Tavrin";

class App {
 public:
  App(AgentAddress agent, AppFolders folders, StartAtLogin& login);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The menu, top to bottom, with start at login registered once on the first start before the
  // "login" item reads it.
  std::vector<MenuItem> build_menu();
  // Registers start at login when the data folder has no marker yet, then writes the marker.
  void ensure_start_at_login_once();
  // Starts the agent unless one answers, keeping the one it started.
  void start_agent();
  // The shell that carries the tray and the window, from the tray's creation on.
  void attach(Shell& shell);
  // The status loop on a thread of its own, for the life of the process.
  void start_status_thread();
  // Stops the agent this app started, at the end of the event loop.
  void at_exit();

  void handle_menu_event(std::string_view id);
  // A left click's release on the tray icon.
  void handle_tray_click();
  // One pass of the status loop.
  void status_pass();

  TrayStatus status();
  const AgentAddress& agent() const { return agent_; }
  const AppFolders& folders() const { return folders_; }

 private:
  AgentAddress agent_;
  AppFolders folders_;
  StartAtLogin& login_;
  Shell* shell_ = nullptr;
  AgentSlot slot_;
  std::mutex status_mutex_;
  TrayStatus status_;
  // Why the agent did not start, once that is known; guarded by status_mutex_.
  struct AgentFailure {
    std::string cause, advice;
  };
  std::optional<AgentFailure> agent_failure_;
  // When the agent this app holds was started; guarded by status_mutex_.
  std::chrono::steady_clock::time_point agent_started_;
  // What became of the last budget change of each item ("pause", "share"): empty once it went
  // through, else its failure. The change's own thread writes it, the status loop shows it.
  struct BudgetNotes {
    std::mutex mutex;
    std::map<std::string, std::string> texts;
    // Each item's changes so far: only the latest change writes its outcome.
    std::map<std::string, std::uint64_t> changes;
  };
  std::shared_ptr<BudgetNotes> notes_ = std::make_shared<BudgetNotes>();
  std::map<std::string, std::string> budget_notes();
  void send_budget(std::string item, v1::Budget budget);
  void show_item_texts(const std::map<std::string, std::string>& notes, bool paused);
  // The status loop's own memory.
  bool panel_opened_ = false;
  bool answered_ = false;
  std::optional<std::uint32_t> drawn_percent_;
  bool drawn_paused_ = false;
  std::map<std::string, std::string> shown_notes_;
  std::string shown_page_state_;
};

}  // namespace tavrin::desktop::core
