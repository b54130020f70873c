// The app's menu, its handlers and its status loop.
#include "tavrin/desktop/core/app.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/desktop/core/panel.hpp"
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

void App::start_agent() {
  auto started = core::start_agent(agent_, folders_.program, folders_.logs);
  std::optional<AgentFailure> failure;
  const auto now = std::chrono::steady_clock::now();
  if (started) {
    slot_.put(std::move(*started));
  } else {
    slot_.put(std::nullopt);
    std::fputs(fmt::format("tavrin: the agent did not start: {}\n", started.error()).c_str(),
               stderr);
    failure = AgentFailure{std::move(started.error()),
                           "Install Tavrin again to put it back, then start Tavrin."};
  }
  std::lock_guard lock(status_mutex_);
  agent_failure_ = std::move(failure);
  agent_started_ = now;
  answered_ = false;
}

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

void App::send_budget(std::string item, v1::Budget budget) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(notes_->mutex);
    notes_->texts[item].clear();
    change = ++notes_->changes[item];
  }
  std::thread([notes = notes_, agent = agent_, item = std::move(item), budget = std::move(budget),
               change] {
    auto sent = set_budget(agent, budget);
    std::lock_guard lock(notes->mutex);
    if (notes->changes[item] == change)
      notes->texts[item] = sent ? std::string() : "failed: " + sent.error();
  }).detach();
}

std::map<std::string, std::string> App::budget_notes() {
  std::lock_guard lock(notes_->mutex);
  return notes_->texts;
}

void App::show_item_texts(const std::map<std::string, std::string>& notes, bool paused) {
  auto with_note = [&notes](std::string text, const std::string& item) {
    const auto it = notes.find(item);
    if (it != notes.end() && !it->second.empty()) text += fmt::format(" ({})", it->second);
    return text;
  };
  shell_->set_item_text("pause", with_note(paused ? "Resume sharing" : "Pause sharing", "pause"));
  shell_->set_item_text("share", with_note("Share", "share"));
}

void App::handle_menu_event(std::string_view id) {
  const TrayStatus status = this->status();
  // Each budget goes on a thread of its own; the next pass of the status loop shows the outcome,
  // a failure beside the item's text. Before the agent's first answer the status holds no budget
  // of this device: nothing is sent then, rather than a budget of zeros.
  const bool known = status.members > 0;
  if (id == "open") {
    if (shell_) shell_->show_main_window();
  } else if (id == "pause") {
    if (known) send_budget("pause", pause_budget(status));
  } else if (id.starts_with("share-")) {
    const std::string_view level = id.substr(6);
    if (known && level.size() == 1 && level[0] >= '0' && level[0] <= '2')
      send_budget(
          "share",
          share_budget(status,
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
  const auto notes = budget_notes();
  if (!snapshot) {
    std::optional<AgentFailure> failure;
    bool paused = false;
    // The agent this app started still runs, has not answered yet and is within its start window.
    bool starting = false;
    {
      std::lock_guard lock(status_mutex_);
      // The agent this app started ended before it ever answered: it did not start.
      if (!agent_failure_ && !answered_) {
        if (const auto code = slot_.ended()) {
          std::string advice;
          if (folders_.logs)
            advice = fmt::format("Its log says why: {}.", (*folders_.logs / "agent.log").string());
          agent_failure_ = AgentFailure{
              fmt::format("it ended with status {} before it answered", *code), std::move(advice)};
          std::fputs(
              fmt::format("tavrin: the agent did not start: {}\n", agent_failure_->cause).c_str(),
              stderr);
        }
      }
      failure = agent_failure_;
      paused = status_.paused;
      starting = !failure && !answered_ && slot_.holding() &&
                 std::chrono::steady_clock::now() - agent_started_ < kAgentStartWindow;
    }
    if (failure) {
      shell_->set_tooltip(agent_failed_tooltip(failure->cause));
      std::string page =
          start_page_script(agent_failed_state(failure->cause, failure->advice, agent_));
      if (page != shown_page_state_) {
        shell_->set_start_page_state(page);
        shown_page_state_ = std::move(page);
      }
    } else if (starting) {
      shell_->set_tooltip(starting_tooltip());
    } else {
      shell_->set_tooltip(no_answer_tooltip(snapshot.error()));
    }
    if (notes != shown_notes_) {
      show_item_texts(notes, paused);
      shown_notes_ = notes;
    }
    return;
  }
  {
    std::lock_guard lock(status_mutex_);
    answered_ = true;
    agent_failure_.reset();
  }
  TrayStatus next = status_from_snapshot(*snapshot);
  if (!panel_opened_) panel_opened_ = shell_->open_agent_panel(agent_.panel_url());
  show_item_texts(notes, next.paused);
  shown_notes_ = notes;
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
