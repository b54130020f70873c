// The Linux shell's start-up: GtkApplication keeps one instance per session and runs the event
// loop; its first activation runs the setup (window, menu, agent, tray, status thread), every later
// one (a second start) shows the window.
#include "tavrin/desktop/gtk/run_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "tavrin/common/minisign.hpp"
#include "tavrin/desktop/core/self_update.hpp"
#include "tavrin/desktop/core/settings.hpp"
#include "tavrin/platform/system_facts.hpp"

#include "autostart.hpp"
#include "child_processes.hpp"
#include "panel_window.hpp"
#include "status_notifier.hpp"

namespace tavrin::desktop::gtk {
namespace {

namespace fs = std::filesystem;

// Runs `work` on the event loop's thread (at once when called there).
void on_loop(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The tray and the window as the app drives them, from any thread.
class LinuxShell final : public core::Shell {
 public:
  explicit LinuxShell(GtkApplication* app) : app_(app) {}

  void set_window(PanelWindow* window) { window_ = window; }
  void set_tray(StatusNotifier* tray) { tray_.store(tray); }

  void set_item_text(std::string_view id, std::string text) override {
    on_loop([this, id = std::string(id), text = std::move(text)]() mutable {
      if (auto* tray = tray_.load()) tray->set_item_text(id, std::move(text));
    });
  }
  void set_item_checked(std::string_view id, bool checked) override {
    on_loop([this, id = std::string(id), checked] {
      if (auto* tray = tray_.load()) tray->set_item_checked(id, checked);
    });
  }
  bool set_tooltip(std::string text) override {
    auto* tray = tray_.load();
    if (!tray) return false;
    on_loop([tray, text = std::move(text)]() mutable { tray->set_tooltip(std::move(text)); });
    return true;
  }
  bool set_icon(const core::TrayIconPixels& pixels) override {
    auto* tray = tray_.load();
    if (!tray) return false;
    on_loop([tray, pixels] { tray->set_icon(pixels); });
    return true;
  }
  void show_main_window() override {
    if (window_) on_loop([w = window_] { w->show(); });
  }
  bool open_agent_panel(const std::string& url) override {
    if (!window_) return false;
    on_loop([w = window_, url] { w->navigate(url); });
    return true;
  }
  void run_page_script(std::string script) override {
    if (window_) on_loop([w = window_, script = std::move(script)] { w->run_script(script); });
  }
  void set_start_page_state(std::string script) override {
    if (window_)
      on_loop([w = window_, script = std::move(script)]() mutable {
        w->set_start_state(std::move(script));
      });
  }
  // On the loop: a tray host took the icon, or the watcher left the bus.
  void tray_host(bool shown) {
    host_shown_ = shown;
    if (!shown)
      wait_for_host();
    else if (window_)
      window_->set_tray_missing(false);
  }
  // On the loop: when no tray host has taken the icon after kTrayHostWait, the window shows itself
  // and says that the tray is missing.
  void wait_for_host() {
    struct Wait {
      LinuxShell* shell;
      unsigned round;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(core::kTrayHostWait.count()),
        +[](gpointer p) -> gboolean {
          const auto* wait = static_cast<Wait*>(p);
          LinuxShell* shell = wait->shell;
          if (wait->round == shell->wait_round_ && !shell->host_shown_ && shell->window_)
            shell->window_->set_tray_missing(true);
          return G_SOURCE_REMOVE;
        },
        new Wait{this, ++wait_round_}, +[](gpointer p) { delete static_cast<Wait*>(p); });
  }
  void quit() override {
    on_loop([app = app_] { g_application_quit(G_APPLICATION(app)); });
  }
  // Ends the loop; the program then starts again with the same arguments.
  void restart() {
    restart_.store(true);
    quit();
  }
  bool restarting() const { return restart_.load(); }

 private:
  GtkApplication* app_;
  PanelWindow* window_ = nullptr;
  std::atomic<StatusNotifier*> tray_{nullptr};
  std::atomic<bool> restart_{false};
  // The loop's own: whether a tray host shows the icon, and the latest wait for one.
  bool host_shown_ = false;
  unsigned wait_round_ = 0;
};

struct Run {
  core::LaunchFlags flags;
  std::unique_ptr<AutostartEntry> login;
  std::unique_ptr<core::App> app;
  std::unique_ptr<LinuxShell> shell;
  std::unique_ptr<PanelWindow> window;
  std::unique_ptr<StatusNotifier> tray;
  std::unique_ptr<core::SelfUpdate> update;
  bool set_up = false;
  std::string failure;
  // The session bus, held from the shutdown of a restart to its start again.
  GDBusConnection* bus = nullptr;
};

// How long the children of an instance that restarts get to end by themselves (the web view's
// network process does not: it ends when asked).
constexpr auto kChildGrace = std::chrono::milliseconds(1000);

core::AppFolders app_folders(const std::string& identifier) {
  core::AppFolders folders;
  folders.data = platform::user_data_folder() / identifier;
  folders.logs = platform::user_state_folder() / identifier / "logs";
  if (auto program = platform::executable_path()) folders.program = program->parent_path();
  return folders;
}

// Makes the self-update, whose installation stops and starts the app's agent and restarts the app.
void make_self_update(Run& run) {
  core::App* app = run.app.get();
  LinuxShell* shell = run.shell.get();
  core::SelfUpdate::Hooks hooks{[app] { app->at_exit(); }, [app] { app->start_agent(); },
                                [shell] { shell->restart(); }};
  run.update = std::make_unique<core::SelfUpdate>(core::SelfUpdate::channels_for(app->agent()),
                                                  update_key_text(), core::app_settings().version,
                                                  std::move(hooks));
  run.update->attach(*run.shell);
}

// The program again, at its path, with the arguments it was started with.
void restart_program() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\0', at);
    words.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const auto program = platform::executable_path();
  if (!program || words.empty()) return;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program->c_str(), argv.data());
  std::fprintf(stderr, "tavrin: the app could not start again: %s\n",
               core::system_error_text(errno).c_str());
}

Result<void> setup(Run& run, GtkApplication* gapp) {
  const core::AppSettings& settings = core::app_settings();
  make_self_update(run);
  if (const auto* entry = settings.window("main")) {
    PanelWindow::Handlers panel;
    panel.agent = run.app->agent();
    core::SelfUpdate* update = run.update.get();
    LinuxShell* shell = run.shell.get();
    // Each runs on a thread of its own: the installation waits for the agent and the installer.
    panel.action = [update, shell](core::Navigation action) {
      if (action == core::Navigation::InstallUpdate)
        std::thread([update] { update->install_pending(); }).detach();
      else
        shell->restart();
    };
    panel.pending_version = [update] { return update->pending_version(); };
    panel.quit = [shell] { shell->quit(); };
    run.window = std::make_unique<PanelWindow>(gapp, *entry, std::move(panel));
    run.shell->set_window(run.window.get());
  }
  auto menu = run.app->build_menu();
  run.app->start_agent();
  run.app->attach(*run.shell);
  StatusNotifier::Handlers handlers;
  core::App* app = run.app.get();
  core::SelfUpdate* update = run.update.get();
  handlers.menu = [app, update](const std::string& id) {
    if (id != "update") return app->handle_menu_event(id);
    // The check or the installation, on a thread of its own.
    std::thread([update] {
      if (update->pending_version())
        update->install_pending();
      else
        update->check();
    }).detach();
  };
  handlers.activate = [app] { app->handle_tray_click(); };
  LinuxShell* shell = run.shell.get();
  handlers.host = [shell](bool shown) { shell->tray_host(shown); };
  auto tray = StatusNotifier::create(g_application_get_dbus_connection(G_APPLICATION(gapp)),
                                     std::string(core::kTrayId), settings.product_name,
                                     core::starting_tooltip(), core::render_tray_icon(0, false),
                                     menu, std::move(handlers));
  if (!tray) return std::unexpected(tray.error());
  run.tray = std::move(*tray);
  run.shell->set_tray(run.tray.get());
  shell->wait_for_host();
  if (!run.flags.hidden && !run.flags.update_now) run.shell->show_main_window();
  run.app->start_status_thread();
  run.update->start_loop();
  if (run.flags.update_now)
    std::thread([update] {
      update->check();
      update->install_pending();
    }).detach();
  return {};
}

void on_activate(GtkApplication* gapp, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (run.set_up) {
    // A second start handed its activation over: its arguments are ignored.
    run.shell->show_main_window();
    return;
  }
  run.set_up = true;
  g_application_hold(G_APPLICATION(gapp));
  if (auto r = setup(run, gapp); !r) {
    run.failure = r.error().message;
    g_application_quit(G_APPLICATION(gapp));
  }
}

// The instance's end before a restart, while the application still holds its name: the agent
// stops, the window and its web processes end (so that none stays behind unreaped under the new
// start), and the name is released, so that the new start becomes the instance rather than handing
// itself over to this one.
void on_shutdown(GtkApplication* gapp, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (!run.set_up || !run.shell->restarting()) return;
  run.app->at_exit();
  if (run.window) run.window->close();
  end_child_processes(kChildGrace);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp));
  if (!bus) return;
  GVariant* released = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", core::app_settings().identifier.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (released) g_variant_unref(released);
  run.bus = G_DBUS_CONNECTION(g_object_ref(bus));
}

}  // namespace

int run_app(const core::LaunchFlags& flags, const char* program_name) {
  const core::AppSettings& settings = core::app_settings();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s could not start: %s\n", settings.product_name.c_str(),
                 "no display to show the window on (is DISPLAY set?)");
    return 101;
  }
  Run run;
  run.flags = flags;
  const core::AppFolders folders = app_folders(settings.identifier);
  const fs::path program = platform::executable_path().value_or(fs::path{});
  run.login = std::make_unique<AutostartEntry>(
      platform::user_config_folder() / "autostart" / (settings.identifier + ".desktop"), program);
  run.app =
      std::make_unique<core::App>(core::AgentAddress::from_environment(), folders, *run.login);
  GtkApplication* gapp =
      gtk_application_new(settings.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  run.shell = std::make_unique<LinuxShell>(gapp);
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &run);
  g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), &run);
  // GApplication reads no option of ours: ours were read already.
  char* argv[] = {const_cast<char*>(program_name), nullptr};
  const int status = g_application_run(G_APPLICATION(gapp), 1, argv);
  if (!run.set_up) return status;  // a second start, which handed its activation over
  // The loop has ended: the agent this app started goes with it.
  run.app->at_exit();
  if (run.shell->restarting()) {
    // The shutdown released the name; the tray's item goes with the connection.
    if (run.bus) {
      g_dbus_connection_close_sync(run.bus, nullptr, nullptr);
      g_object_unref(run.bus);
      run.bus = nullptr;
    }
    restart_program();
  }
  if (!run.failure.empty()) {
    std::fprintf(stderr, "%s could not start: %s\n", settings.product_name.c_str(),
                 run.failure.c_str());
    return 101;
  }
  // The status thread still runs and reaches these: they live until the process ends.
  (void)run.app.release();
  (void)run.shell.release();
  (void)run.tray.release();
  (void)run.window.release();
  (void)run.login.release();
  return 0;
}

}  // namespace tavrin::desktop::gtk
