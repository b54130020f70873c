// The app's menu, its handlers and its status loop.
#include "tavrin/desktop/core/app.hpp"

#include <fmt/format.h>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/desktop/core/presence.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::desktop::core {

namespace fs = std::filesystem;

LaunchFlags read_command_line(const std::vector<std::string>& args) {
  LaunchFlags flags;
  for (const auto& a : args) {
    if (a == "--version") flags.version = true;
    if (a == "--hidden") flags.hidden = true;
    if (a == "--update-now") flags.update_now = true;
  }
  return flags;
}

App::App(AgentAddress agent, AppFolders folders, StartAtLogin& login)
    : agent_(std::move(agent)), folders_(std::move(folders)), login_(login) {}

void App::ensure_start_at_login_once() {
  if (!folders_.data) return;
  const fs::path marker = *folders_.data / kStartAtLoginMarker;
  std::error_code ec;
  if (fs::exists(marker, ec) || ec) return;
  if (!login_.enable()) return;
  (void)write_file_atomic(marker, std::string_view{});
}

namespace {

MenuItem entry(std::string id, MenuItem::Kind kind, std::string text) {
  MenuItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.text = std::move(text);
  return item;
}

}  // namespace

std::vector<MenuItem> App::build_menu() {
  using K = MenuItem::Kind;
  std::vector<MenuItem> menu;
  menu.push_back(entry("open", K::Item, fmt::format("Open {}", kProductName)));
  menu.push_back(entry("pause", K::Item, "Pause sharing"));
  MenuItem share = entry("share", K::Submenu, "Share");
  for (std::size_t i = 0; i < MENU_SHARE_LEVELS.size(); ++i)
    share.children.push_back(
        entry(fmt::format("share-{}", i), K::Check, std::string(MENU_SHARE_LEVELS[i].text)));
  menu.push_back(std::move(share));
  ensure_start_at_login_once();
  menu.push_back(entry("", K::Separator, ""));
  MenuItem login = entry("login", K::Check, "Start at login");
  login.checked = login_.registered().value_or(false);
  menu.push_back(std::move(login));
  menu.push_back(entry("update", K::Item, "Check for updates"));
  menu.push_back(entry("presence", K::Item, "Confirm it is me (administrators)"));
  MenuItem version =
      entry("version", K::Item, fmt::format("{} {}", kProductName, app_settings().version));
  version.enabled = false;
  menu.push_back(std::move(version));
  menu.push_back(entry("quit", K::Item, fmt::format("Quit {}", kProductName)));
  return menu;
}

void App::start_agent() { slot_.put(core::start_agent(agent_, folders_.program, folders_.logs)); }

void App::attach(Shell& shell) { shell_ = &shell; }

void App::start_status_thread() {
  std::thread([this] {
    for (;;) {
      status_pass();
      std::this_thread::sleep_for(kStatusPeriod);
    }
  }).detach();
}

void App::at_exit() { stop_agent(slot_, folders_.program); }

TrayStatus App::status() {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void App::handle_menu_event(std::string_view id) {
  const TrayStatus status = this->status();
  // Each budget goes on a thread of its own; the next pass of the status loop shows the outcome.
  // Before the agent's first answer the status holds no budget of this device: nothing is sent
  // then, rather than a budget of zeros.
  auto send = [this, known = status.members > 0](v1::Budget budget) {
    if (!known) return;
    std::thread([agent = agent_, budget = std::move(budget)] {
      (void)set_budget(agent, budget);
    }).detach();
  };
  if (id == "open") {
    if (shell_) shell_->show_main_window();
  } else if (id == "pause") {
    send(pause_budget(status));
  } else if (id.starts_with("share-")) {
    const std::string_view level = id.substr(6);
    if (level.size() == 1 && level[0] >= '0' && level[0] <= '2')
      send(share_budget(status,
                        MENU_SHARE_LEVELS[static_cast<std::size_t>(level[0] - '0')].fraction));
  } else if (id == "login") {
    const auto registered = login_.registered();
    if (registered && *registered)
      login_.disable();
    else
      login_.enable();
    if (shell_) shell_->set_item_checked("login", login_.registered().value_or(false));
  } else if (id == "quit") {
    if (shell_) shell_->quit();
  } else if (id == "presence" && shell_) {
    // The verifier waits for the person: a thread of its own for each request.
    std::thread([shell = shell_, program = folders_.program] {
      shell->set_item_text("presence", std::string(kAskingText));
      shell->set_item_text("presence", confirm_presence(presence_verifier(program),
                                                        platform::node_default_data_folder()));
    }).detach();
  }
  // "update" goes to the self-update, which the shell makes and hands the item.
}

void App::handle_tray_click() {
  if (shell_) shell_->show_main_window();
}

void App::status_pass() {
  if (!shell_) return;
  auto snapshot = get_cluster(agent_);
  if (!snapshot) {
    shell_->set_tooltip(no_answer_tooltip(snapshot.error()));
    return;
  }
  TrayStatus next = status_from_snapshot(*snapshot);
  if (!panel_opened_) panel_opened_ = shell_->open_agent_panel(agent_.panel_url());
  shell_->set_item_text("pause", next.paused ? "Resume sharing" : "Pause sharing");
  const auto level = current_share_level(next);
  for (std::size_t i = 0; i < MENU_SHARE_LEVELS.size(); ++i)
    shell_->set_item_checked(fmt::format("share-{}", i), level && *level == i);
  if (shell_->set_tooltip(status_tooltip(next))) {
    const std::uint32_t percent = busy_percent(next.busy);
    if (!drawn_percent_ || *drawn_percent_ != percent || drawn_paused_ != next.paused) {
      if (shell_->set_icon(render_tray_icon(next.busy, next.paused))) {
        drawn_percent_ = percent;
        drawn_paused_ = next.paused;
      }
    }
  }
  std::lock_guard lock(status_mutex_);
  status_ = std::move(next);
}

}  // namespace tavrin::desktop::core
